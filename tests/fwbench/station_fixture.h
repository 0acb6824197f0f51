/*
 * Starts fwbench in station mode as a child process against simulated targets and reads back what
 * it leaves behind. SetUp writes the parameter file and the image; add_slot then starts simulators
 * and collects their links, and start_station puts the links collected so far on the command line,
 * so slots have to be added first. From there a test follows the process through one temporary
 * folder with two output files, a file of JSON lines and an SQLite database. These are read afresh
 * at each call, so an answer holds for that moment only.
 */
#pragma once
// A station on slots of paced simulators that swap their units as an operator would: the
// simulators, the station's process, its output, its records and its database, for the
// station's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/json_lines.h"
#include "support/wait.h"

namespace station_test {

using namespace fwtest;
using nlohmann::json;

// End of the random data in the image, exclusive. SetUp's parameter line "63:0 4000" carries the
// same number in hex, so the two have to change together.
constexpr uint32_t kRangeEnd = 0x4000;

// The fixed seed gives the same bytes at every call, which lets expect_flash_written make the
// image again instead of keeping it.
inline std::string station_image()
{
    std::mt19937 rng(11);
    std::string data(kRangeEnd, '\0');
    for (char& b : data)
        b = static_cast<char>(rng());
    return image_with(kFlashSize, 0xFF, 0, data);
}

// Rows of the test's own SQL on the station's database.
inline std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    // Read-only and without the create flag, so a missing database is an error here and not a new
    // empty one.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite hands out a connection even when opening fails, and it has to be closed as well.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_path);
    }
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close.
        const std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("bad SQL " + sql + ": " + why);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            // Every value comes back as text: an integer 3 is "3", and an SQL null is the word
            // "NULL", which keeps it apart from an empty string.
            row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    // The statement goes first: sqlite3_close refuses a connection that still has one and would
    // leave it open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// First column of the first row. No row gives "", while a row holding an SQL null gives "NULL".
inline std::string scalar(const std::string& db_path, const std::string& sql)
{
    const auto rows = query(db_path, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// How many processes run in `folder` or below it (the writers run in their unit folders).
inline size_t processes_in(const std::string& folder)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only the entries of /proc named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
        // A process that has ended meanwhile, or whose link may not be read, sets ec and adds 0.
        // The slash keeps a folder such as slot1 from matching slot10/3.
        n += !ec && cwd.string().rfind(folder + "/", 0) == 0;
    }
    return n;
}

// Slots are numbered from 1, so slot n is at index n - 1 of both links_ and sims_.
class Station : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken out of the test's own environment before any child is started, so that the writers
        // do not inherit it and keep the line's pace.
        unsetenv("FWRITER_COM1_PACED");
        const std::string image = station_image();
        char line72[16];
        // The sum is taken over the very string written as the image file below, filler included.
        // "72:" and eight hex digits need 12 bytes with the final zero.
        std::snprintf(line72, sizeof line72, "72:%08X", byte_sum(image));
        dir_.write(kParameterFile, parameter_text({"50:1500", "51:3000", "52:3000", "53:3000", "54:3000", "60:PROG",
                                                   "62:0 1", "63:0 4000", "70:C:\\IMAGE.BIN", line72},
                                                  115200));
        dir_.write(kImageFile, image);
    }
    void TearDown() override
    {
        // wait_station sets station_ back to -1, so a station already waited for is left alone.
        // Without this test kill(-1) would signal every process the user may signal.
        if (station_ > 0) {
            ::kill(station_, SIGKILL);
            detail::wait_pid(station_, 5s);
        }
    }

    // A slot: a simulator that swaps its units, reached through a link of the slot's own that
    // stays put when the simulator is started again.
    std::string add_slot(const std::vector<std::string>& extra, int units)
    {
        const size_t n = links_.size() + 1;
        links_.push_back(dir_.file("slot" + std::to_string(n)));
        // An empty place for the simulator, since start_sim assigns by index and does not append.
        sims_.emplace_back();
        start_sim(n, extra, units, "flash" + std::to_string(n));
        return links_.back();
    }
    // Also replaces the simulator of an existing slot. The new one is running before the old one
    // is destroyed, and the link points to the old one until the rename. Another name in `flash`
    // keeps the files of the two apart.
    void start_sim(size_t slot, const std::vector<std::string>& extra, int units, const std::string& flash)
    {
        std::vector<std::string> options{"--quiet", "--pace", "--rate", "115200", "--parity", "even",
                                         "--swap-after", "500", "--units", std::to_string(units),
                                         "--flash", dir_.file(flash + ".bin")};
        options.insert(options.end(), extra.begin(), extra.end());
        sims_[slot - 1] = std::make_unique<TargetSim>(options);
        // The link is replaced in one step, so that a writer that looks at its device by name
        // never finds the name missing.
        const std::string link = links_[slot - 1];
        std::filesystem::create_symlink(sims_[slot - 1]->pty_path(), link + ".new");
        std::filesystem::rename(link + ".new", link);
    }
    // The simulator's file for one unit: "flash1" and unit 2 give flash1.2.bin, where start_sim
    // passed flash1.bin.
    std::string unit_flash(const std::string& flash, int unit) const
    {
        return dir_.file(flash + "." + std::to_string(unit) + ".bin");
    }
    bool supply_ended(size_t slot) const { return sims_[slot - 1]->output().find("no more units") != std::string::npos; }

    void start_station(const std::vector<std::string>& args)
    {
        // `args` go before the parameter file and so are read as options; the devices come last,
        // in slot order.
        std::vector<std::string> argv{bin_path("fwbench"), "--station", "--db", db(), "--result", results()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(kParameterFile);
        argv.insert(argv.end(), links_.begin(), links_.end());
        // Opened for appending and never truncated, so a second station in the same test adds to
        // the first one's text, and output() and writing_lines_of cover both runs.
        const int out = ::open(dir_.file("station.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int err = ::open(dir_.file("station.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Each writer traces its line into its unit folder, for a failure's message.
        station_ = detail::spawn(argv, {{"FWRITER_TRACE", "trace.txt"}}, dir_.path(), {-1, out, err});
        ::close(out);
        ::close(err);
    }
    ExitStatus wait_station(std::chrono::milliseconds timeout = 60s)
    {
        // On a time-out station_ keeps its pid, so that TearDown still kills the process.
        const auto status = detail::wait_pid(station_, timeout);
        if (!status)
            throw std::runtime_error("the station did not end; it said:\n" + output());
        station_ = -1;
        return *status;
    }
    std::string output() const { return read_file(dir_.file("station.out")) + read_file(dir_.file("station.err")); }
    std::string db() const { return dir_.file("station.db"); }
    std::string results() const { return dir_.file("results.jsonl"); }
    std::vector<json> finals() const
    {
        std::vector<json> lines;
        // Before the station has made its result file there are simply no final records.
        if (!dir_.exists("results.jsonl"))
            return lines;
        for (const json& line : read_json_lines_so_far(results()))
            if (line.value("final", false))
                lines.push_back(line);
        return lines;
    }
    size_t progress_lines_of(const std::string& device) const
    {
        size_t n = 0;
        if (dir_.exists("results.jsonl"))
            for (const json& line : read_json_lines_so_far(results()))
                n += line.contains("progress") && line.value("device", "").find(device) != std::string::npos;
        return n;
    }
    // What the writers of a slot left in their folders, for a failure's message.
    std::string slot_files(int slot) const
    {
        std::string text;
        // A trace lies at <run>/slot2/<unit>/trace.txt, so the slot is the name two levels above
        // the file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("fwbench-units")))
            if (entry.path().parent_path().parent_path().filename() == "slot" + std::to_string(slot) &&
                entry.is_regular_file() && entry.path().extension() == ".txt")
            {
                // The write-mode requests of a wait are many and alike: one line says how many.
                std::istringstream lines(strip_control_sequences(read_file(entry.path())));
                size_t requests = 0;
                text += "\n== " + entry.path().string() + "\n";
                for (std::string line; std::getline(lines, line);)
                    if (line.find("TX d6 ") != std::string::npos)
                        ++requests;
                    else
                        text += line.substr(0, 160) + "\n";
                text += std::to_string(requests) + " write-mode requests\n";
            }
        return text;
    }
    size_t writing_lines_of(const std::string& name) const
    {
        const std::string out = read_file(dir_.file("station.out"));
        size_t n = 0;
        // The 7 is the length of ": unit ", which leads to the unit number. In "slot1: unit 12
        // writing" the match is at 0, the number at 5 + 7 = 12 and the next space at 14, where the
        // 9 characters " writing\n" are compared. The newline rules out lines that go on after the
        // word, such as one with a percentage.
        for (size_t at = 0; (at = out.find(name + ": unit ", at)) != std::string::npos; ++at)
            n += out.compare(out.find(' ', at + name.size() + 7), 9, " writing\n") == 0;
        return n;
    }
    // Checks the size of the whole flash but only the bytes below kRangeEnd. A failed ASSERT
    // leaves this method alone; the calling test goes on.
    void expect_flash_written(const std::string& path)
    {
        const std::string flash = read_file(path);
        ASSERT_EQ(flash.size(), kFlashSize) << path;
        EXPECT_TRUE(flash.compare(0, kRangeEnd, station_image(), 0, kRangeEnd) == 0) << path;
    }

    // Members are destroyed in reverse order, so the simulators go before the folder that holds
    // their flash files and links.
    TempDir dir_;
    std::vector<std::string> links_;
    std::vector<std::unique_ptr<TargetSim>> sims_;
    pid_t station_ = -1;
};

}  // namespace station_test
