// fwbench writing one parameter file's job to several simulated units at once: every unit
// written, a unit whose target fails and one whose device is missing failing alone, the command
// line, the live table on a terminal and the end of every writer on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

namespace {

using namespace fwtest;
using nlohmann::json;

constexpr uint32_t kRangeEnd = 0x2000;
constexpr const char* kMissingDevice = "/nonexistent/ttyX";

std::vector<std::string> bench_lines()
{
    return {"51:5000", "52:5000", "53:5000", "54:5000", "60:PROG", "62:0 1", "63:0 2000", "70:C:\\IMAGE.BIN"};
}

std::string bench_image()
{
    std::mt19937 rng(7);
    std::string data(kRangeEnd, '\0');
    for (char& b : data)
        b = static_cast<char>(rng());
    return image_with(kFlashSize, 0xFF, 0, data);
}

std::string one_line(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// The folder that holds the parameter file and the image, and the simulators of the units, each
// paced at the line's 115200 bit/s 8E1; the writers keep the line's pace as at a bench (the test
// environment's raw byte path is dropped for them).
class Bench : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("FWRITER_COM1_PACED");
        dir_.write(kParameterFile, parameter_text(bench_lines(), 115200));
        dir_.write(kImageFile, bench_image());
    }

    // A simulated unit: its device path.
    std::string add_target(const std::vector<std::string>& faults = {})
    {
        std::vector<std::string> options{"--quiet",  "--flash", flash_of(targets_.size()), "--pace", "--rate", "115200",
                                         "--parity", "even"};
        options.insert(options.end(), faults.begin(), faults.end());
        targets_.push_back(std::make_unique<TargetSim>(options));
        return targets_.back()->pty_path();
    }
    std::string flash_of(size_t target) const { return dir_.file("flash" + std::to_string(target) + ".bin"); }
    // Stops the simulators (which then write their flash files).
    void stop_targets()
    {
        for (auto& target : targets_)
            target->stop();
    }

    ProcessResult bench(const std::vector<std::string>& args, const EnvAdditions& env = {})
    {
        std::vector<std::string> argv{bin_path("fwbench")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_piped(argv, "", env, dir_.path(), 60s);
    }

    // The folder of unit `n` (from 1) that the summary names.
    static std::string unit_folder(const std::string& dir, const std::string& out, int n)
    {
        std::smatch match;
        if (!std::regex_search(out, match, std::regex("unit folders: (\\S+)\n")))
            return {};
        return dir + "/" + match[1].str() + "/" + std::to_string(n);
    }

    void expect_written(size_t target)
    {
        const std::string flash = read_file(flash_of(target));
        ASSERT_EQ(flash.size(), kFlashSize);
        EXPECT_TRUE(flash.compare(0, kRangeEnd, bench_image(), 0, kRangeEnd) == 0) << "flash of unit " << target;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<TargetSim>> targets_;
};

std::vector<json> records_of_item(const std::vector<json>& lines, int item)
{
    std::vector<json> records;
    for (const json& line : lines)
        if (!line.contains("progress") && line["item"] == item)
            records.push_back(line);
    return records;
}

// The plain lines of one device, in order.
std::vector<std::string> lines_of(const std::string& out, const std::string& device)
{
    std::vector<std::string> lines;
    std::istringstream in(out.substr(0, out.find("\n\n")));  // up to the summary
    for (std::string line; std::getline(in, line);)
        if (line.rfind(device + ": ", 0) == 0)
            lines.push_back(line.substr(device.size() + 2));
    return lines;
}

TEST_F(Bench, WritesFourUnitsAtOnce)
{
    std::vector<std::string> args{"--result", dir_.file("result.jsonl"), kParameterFile};
    for (int i = 0; i < 4; ++i)
        args.push_back(add_target());
    const ProcessResult result = bench(args);
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("4 of 4 units written, 0 failed\n"), std::string::npos) << result.out;

    const std::vector<json> lines = read_json_lines(dir_.file("result.jsonl"));
    const std::vector<json> written = records_of_item(lines, 4);
    ASSERT_EQ(written.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_written(i);
        const std::string device = targets_[i]->pty_path();
        EXPECT_EQ(std::count_if(written.begin(), written.end(),
                                [&](const json& r) { return r["device"] == device && r["code"] == 3; }),
                  1);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& l) {
            return l.contains("progress") && l["device"] == device && l["progress"]["bytes"] == kRangeEnd;
        }));
        // Each unit's checksum file in the unit's own folder, beside its copy of the parameter file.
        const std::string folder = unit_folder(dir_.path(), result.out, static_cast<int>(i) + 1);
        EXPECT_TRUE(file_exists(folder + "/" + kSumFile)) << folder;
        EXPECT_EQ(read_file(folder + "/" + kParameterFile), dir_.read(kParameterFile));
        EXPECT_NE(result.out.find(device + ": written: " + one_line(message_text("fwriter13", 3, kImageDosName))),
                  std::string::npos)
            << result.out;
    }
    EXPECT_FALSE(dir_.exists(kSumFile));  // the shared folder is only read
    for (const auto& target : targets_) {
        // A line for each change only.
        const std::vector<std::string> shown = lines_of(result.out, target->pty_path());
        EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << result.out;
    }
}

TEST_F(Bench, FaultyAndMissingUnitsFailAlone)
{
    const std::string result_path = dir_.file("result.jsonl");
    const std::string good1 = add_target(), good2 = add_target();
    const std::string erase_fault = add_target({"--status", "erase:9@1"});
    const ProcessResult result =
        bench({"--result", result_path, kParameterFile, good1, erase_fault, kMissingDevice, good2});
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe() << "\n" << result.out << result.err;
    expect_written(0);
    expect_written(1);

    const std::vector<json> lines = read_json_lines(result_path);
    const std::vector<json> item4 = records_of_item(lines, 4);
    ASSERT_EQ(item4.size(), 3u);  // the missing device's writer ended before any record
    std::string fault_message;
    for (const json& r : item4) {
        EXPECT_EQ(r["code"], r["device"] == erase_fault ? 29 : 3) << r.dump();
        if (r["device"] == erase_fault)
            fault_message = one_line(r["message"]);
    }
    ASSERT_FALSE(fault_message.empty());
    EXPECT_EQ(fault_message, one_line(message_text("fwriter13", 29, "", 0, 0, 0)));

    EXPECT_NE(result.out.find("2 of 4 units written, 2 failed (1 could not start)\n"), std::string::npos) << result.out;
    const std::string summary = result.out.substr(result.out.rfind(" units written"));
    EXPECT_NE(summary.find("  " + erase_fault + ": failed: " + fault_message + " ("), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string("  ") + kMissingDevice + ": could not start: cannot open COM1 device " +
                           kMissingDevice + ": No such file or directory ("),
              std::string::npos)
        << summary;
    for (const std::string& good : {good1, good2})
        EXPECT_NE(summary.find("  " + good + ": written: "), std::string::npos) << summary;
}

// At the line's pace the writer sends progress lines while it writes; a line comes for each next
// ten per cent, none twice.
TEST_F(Bench, ShowsTheProgressOfAPacedWrite)
{
    const std::string device = add_target();
    const ProcessResult result = bench({kParameterFile, device}, {{"FWRITER_COM1_PACED", "1"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
    const std::vector<std::string> lines = lines_of(result.out, device);
    ASSERT_GE(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines.front(), "starting");
    EXPECT_EQ(lines.back().rfind("written: ", 0), 0u) << result.out;
    const std::regex progress("writing ([0-9]+) %");
    int tens_before = -1, between = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (!std::regex_match(line, match, progress))
            continue;
        const int percent = std::stoi(match[1].str());
        EXPECT_GT(percent / 10, tens_before) << result.out;
        tens_before = percent / 10;
        between += percent > 0 && percent < 100;
    }
    EXPECT_GE(between, 1) << result.out;
}

// A device held by another program fails its unit alone; a device named from fwbench's folder is
// found from the unit's folder too.
TEST_F(Bench, HeldDeviceFailsAloneAndARelativeDeviceIsFound)
{
    const std::string held = add_target(), free = add_target();
    std::filesystem::create_symlink(free, dir_.file("com-free"));
    const int holder = ::open(held.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const ProcessResult result = bench({kParameterFile, held, "com-free"});
    ::close(holder);
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe() << "\n" << result.out << result.err;
    expect_written(1);
    EXPECT_NE(result.out.find("  " + held + ": could not start: cannot open COM1 device " + held +
                              ": it is in use by another program ("),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  com-free: written: "), std::string::npos) << result.out;
}

TEST_F(Bench, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;  // standard output begins with it
        std::string err;        // standard error holds it
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: fwbench ", ""},
        {{"--version"}, 0, std::string("fwbench ") + FW_VERSION + "\n", ""},
        {{}, 2, "", "fwbench: no parameter file and no device given"},
        {{kParameterFile}, 2, "", "fwbench: no device given"},
        {{"--keys"}, 2, "", "fwbench: option needs a value: --keys"},
        {{"--colour", kParameterFile, "/dev/null"}, 2, "", "fwbench: unknown option: --colour"},
        {{"MISSING.DAT", "/dev/null"}, 2, "", "fwbench: cannot read the parameter file MISSING.DAT"},
        {{"--keys", "missing.keys", kParameterFile, "/dev/null"}, 2, "", "cannot read the key script missing.keys"},
        {{"--deliverable", "nosuchwriter", kParameterFile, "/dev/null"}, 2, "", "cannot find the writer nosuchwriter"},
        {{"--result", "no/such/folder/r.jsonl", kParameterFile, "/dev/null"},
         2,
         "",
         "cannot open the result file no/such/folder/r.jsonl: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const ProcessResult result = bench(c.args);
        EXPECT_TRUE(result.status.exited_with(c.status)) << result.status.describe() << "\n" << result.err;
        EXPECT_EQ(result.out.rfind(c.out_start, 0), 0u) << result.out;
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    EXPECT_FALSE(dir_.exists("fwbench-units"));  // nothing was started
}

// On a terminal the table is redrawn in place; SIGTERM ends the writer at its slow erase, and
// the summary follows.
TEST_F(Bench, OnSigtermEndsEveryWriterWithTheSummary)
{
    const std::string slow = add_target({"--erase-time", "4000"});
    const std::string keys = dir_.write("long.keys", "3\n4\n\n \0338\n");
    PtySession session;
    session.start({bin_path("fwbench"), "--keys", keys, kParameterFile, slow}, {}, dir_.path());
    ASSERT_TRUE(session.wait_for(slow + "  writing", 10s)) << session.screen();
    session.kill(SIGTERM);
    const auto status = session.wait_exit(10s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(session.raw().find("\x1b[1A\r\x1b[2K" + slow), std::string::npos) << session.raw();
    EXPECT_NE(session.screen().find("0 of 1 units written, 1 failed\n  " + slow + ": failed: stopped"),
              std::string::npos)
        << session.screen();
}

// A writer that does not end on SIGTERM is ended by the second signal (another kind, so that the
// two do not merge into one while pending).
TEST_F(Bench, SecondSignalKillsAWriterThatStaysOn)
{
    const std::string stubborn =
        dir_.write("stubborn", "#!/bin/sh\ntrap '' TERM\n: > " + dir_.file("ready") + "\nexec sleep 30\n");
    std::filesystem::permissions(stubborn, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    PtySession session;
    session.start({bin_path("fwbench"), "--deliverable", stubborn, kParameterFile, "/dev/null"}, {}, dir_.path());
    ASSERT_TRUE(wait_until([&] { return dir_.exists("ready"); }, 10s)) << session.screen();  // SIGTERM ignored
    session.kill(SIGTERM);
    session.kill(SIGINT);
    const auto status = session.wait_exit(10s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(session.screen().find("/dev/null: failed: stopped: the writer ended by signal Killed"), std::string::npos)
        << session.screen();
}

}  // namespace
