// fwbench writing one parameter file's job to several simulated units at once: every unit
// written, a unit whose target fails and one whose device is missing failing alone, the command
// line, the live table on a terminal and the end of every writer on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
    return {"50:2000", "51:5000", "52:5000", "53:5000", "54:5000", "60:PROG", "62:0 1", "63:0 2000", "70:C:\\IMAGE.BIN"};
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
        if (line.contains("item") && !line.contains("progress") && line["item"] == item)
            records.push_back(line);
    return records;
}

// The final records of a result file, by unit number (from 1); every line must be whole JSON.
std::map<int, json> final_records(const std::vector<json>& lines)
{
    std::map<int, json> finals;
    for (const json& line : lines)
        if (line.contains("final")) {
            EXPECT_EQ(line["final"], true);
            EXPECT_TRUE(finals.emplace(line["unit"].get<int>(), line).second) << "twice: " << line.dump();
        }
    return finals;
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

// A terminal of `rows` by `columns` as far as fwbench's table drives it: text, CR, LF, the cursor
// up (ESC [ n A) and the erasures of a line (ESC [ K) and below (ESC [ J); other sequences move
// nothing. It counts the lines that scrolled off and the characters that went past the last
// column, and keeps the screen as it was before every move up (each frame of a redraw in place).
class Terminal {
public:
    Terminal(size_t rows, size_t columns) : columns_(columns), screen_(rows) {}

    void feed(const std::string& raw)
    {
        for (size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
                size_t end = i + 2;
                while (end < raw.size() && !(raw[end] >= '@' && raw[end] <= '~'))
                    ++end;
                if (end == raw.size())
                    return;
                control(raw.substr(i + 2, end - i - 2), raw[end]);
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                line_feed();
            } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && column_ > 0) {
                screen_[row_][column_ - 1] += c;  // the rest of a UTF-8 character
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                if (column_ == columns_) {
                    ++wraps_;
                    column_ = 0;
                    line_feed();
                }
                put(std::string(1, c));
            }
        }
    }

    int scrolls() const { return scrolls_; }
    int wraps() const { return wraps_; }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> text;
        for (const auto& cells : screen_) {
            std::string line;
            for (const std::string& cell : cells)
                line += cell.empty() ? " " : cell;
            text.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        }
        return text;
    }
    const std::vector<std::vector<std::string>>& frames() const { return frames_; }

private:
    using Cells = std::vector<std::string>;
    void put(const std::string& cell)
    {
        Cells& line = screen_[row_];
        line.resize(std::max(line.size(), column_ + 1));
        line[column_++] = cell;
    }
    void line_feed()
    {
        if (row_ + 1 < screen_.size()) {
            ++row_;
            return;
        }
        ++scrolls_;
        screen_.erase(screen_.begin());
        screen_.emplace_back();
    }
    void control(const std::string& parameters, char final)
    {
        const int n = parameters.empty() || !std::isdigit(static_cast<unsigned char>(parameters[0]))
                          ? 1
                          : std::max(std::stoi(parameters), 1);
        if (final == 'A') {
            frames_.push_back(lines());
            row_ -= std::min(row_, static_cast<size_t>(n));
        } else if (final == 'K') {
            screen_[row_].resize(parameters == "2" ? 0 : std::min(screen_[row_].size(), column_));
        } else if (final == 'J') {
            screen_[row_].resize(std::min(screen_[row_].size(), column_));
            for (size_t r = row_ + 1; r < screen_.size(); ++r)
                screen_[r].clear();
        }
    }

    size_t columns_;
    std::vector<Cells> screen_;
    size_t row_ = 0, column_ = 0;
    int scrolls_ = 0, wraps_ = 0;
    std::vector<std::vector<std::string>> frames_;
};

// The line of `lines` that holds `text`, or "".
std::string line_with(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return line;
    return {};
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
        // A key script is a file or a pipe of a sane size, nothing else.
        {{"--keys", "/dev/zero", kParameterFile, "/dev/null"},
         2,
         "",
         "fwbench: cannot read the key script /dev/zero: it is neither a file nor a pipe\n"},
        {{"--keys", ".", kParameterFile, "/dev/null"},
         2,
         "",
         "fwbench: cannot read the key script .: it is a folder\n"},
        {{"--keys", "huge.keys", kParameterFile, "/dev/null"},
         2,
         "",
         "fwbench: cannot read the key script huge.keys: it is longer than 1048576 bytes\n"},
        // The parameter file as the writer takes it: up to a "." within 9 characters, then DAT.
        {{"W.PRM", "/dev/null", "/dev/null"}, 2, "", "fwbench: the device /dev/null is given twice\n"},
        {{"LINE1.PRM", "/dev/null"},
         2,
         "",
         "fwbench: cannot read the parameter file LINE1.DAT (for LINE1.PRM): No such file or directory\n"},
        {{"NINECHARS.DAT", "/dev/null"},
         2,
         "",
         "fwbench: the writer takes a parameter file's name up to a \".\" within its first 9 characters: "
         "NINECHARS.DAT has none\n"},
        {{"C:W.DAT", "/dev/null"}, 2, "", "fwbench: the parameter file C:W.DAT is named with a drive or a DOS folder"},
        {{"sub", "/dev/null"}, 2, "", "within its first 9 characters: sub has none"},
        {{"sub.d/W.DAT", "/dev/null"},
         2,
         "",
         "fwbench: cannot read the parameter file sub.d/W.DAT: it is not a file\n"},
        // The same device twice, also through a symlink; the same label twice.
        {{kParameterFile, "/dev/null", "null-link"},
         2,
         "",
         "fwbench: the device null-link is given twice (/dev/null and null-link)\n"},
        {{kParameterFile, "a=/dev/null", "a=/dev/zero"}, 2, "", "fwbench: the label a is given twice\n"},
        {{kParameterFile, "a=" + std::string(kMissingDevice), kMissingDevice},
         2,
         "",
         std::string("fwbench: the device ") + kMissingDevice + " is given twice"},
    };
    dir_.write("sub.d/W.DAT/x", "");
    std::filesystem::create_symlink("/dev/null", dir_.file("null-link"));
    std::filesystem::resize_file(dir_.write("huge.keys", ""), (1 << 20) + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back());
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
    session.start({bin_path("fwbench"), "--result", dir_.file("result.jsonl"), "--keys", keys, kParameterFile, slow},
                  {}, dir_.path());
    ASSERT_TRUE(session.wait_for(slow + "  writing", 10s)) << session.screen();
    session.kill(SIGTERM);
    const auto status = session.wait_exit(10s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(session.raw().find("\x1b[3A\r\x1b[2K#  UNIT"), std::string::npos) << session.raw();
    EXPECT_NE(session.screen().find("0 of 1 units written, 1 failed\n  " + slow + ": stopped: "), std::string::npos)
        << session.screen();
    const std::map<int, json> finals = final_records(read_json_lines(dir_.file("result.jsonl")));
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals.at(1)["outcome"], "stopped");
    EXPECT_EQ(finals.at(1)["device"], slow);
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
    EXPECT_NE(session.screen().find("/dev/null: stopped: the writer ended by signal Killed"), std::string::npos)
        << session.screen();
}

// The summary's line of a device: "<state>: <message>", without the seconds.
std::string summary_of(const std::string& out, const std::string& device)
{
    const size_t from = out.rfind(" units written");
    const size_t at = from == std::string::npos ? from : out.find("\n  " + device + ": ", from);
    if (at == std::string::npos)
        return {};
    const size_t start = at + 3 + device.size() + 2, end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    return line.substr(0, line.rfind(" ("));
}

// Sixteen units at once, four of them failing each in its own way (no write-mode answer, an
// erase fault, the device pulled out in the middle of item 4, a missing device): twelve
// written, and each failure named with the writer's own message and code on its line, in the
// summary and in its final record. Every unit gets exactly one final record.
TEST_F(Bench, SixteenUnitsFourFailingEachInItsOwnWay)
{
    // The time-outs short, so that the failed units do not wait long.
    std::vector<std::string> params = bench_lines();
    for (std::string& line : params)
        if (line.rfind("5", 0) == 0)
            line = line.substr(0, 3) + "2000";
    dir_.write(kParameterFile, parameter_text(params, 115200));
    const std::string result_path = dir_.file("result.jsonl");
    std::vector<std::string> devices;
    for (int i = 0; i < 12; ++i)
        devices.push_back(add_target());
    const std::string silent = add_target({"--silent", "wmode"});
    const std::string erase_fault = add_target({"--status", "erase:9@1"});
    const size_t pulled_target = targets_.size();
    const std::string pulled = add_target({"--erase-time", "3000"});
    devices.insert(devices.begin() + 2, silent);
    devices.insert(devices.begin() + 6, erase_fault);
    devices.insert(devices.begin() + 10, pulled);
    devices.insert(devices.begin() + 13, kMissingDevice);
    // The pulled unit's device goes away while it erases: once its write-mode record is there.
    std::thread puller([&] {
        const bool in_item_4 = wait_until(
            [&] {
                std::this_thread::sleep_for(10ms);
                std::ifstream in(result_path);
                for (std::string line; std::getline(in, line);)
                    if (line.find("\"device\":\"" + pulled + "\"") != std::string::npos &&
                        line.find("\"item\":3,\"code\":0") != std::string::npos)
                        return true;
                return false;
            },
            20s);
        EXPECT_TRUE(in_item_4);
        targets_[pulled_target]->stop();
    });
    std::vector<std::string> args{"--result", result_path, kParameterFile};
    args.insert(args.end(), devices.begin(), devices.end());
    const ProcessResult result = bench(args);
    puller.join();
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe() << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("12 of 16 units written, 4 failed (1 could not start)\n"), std::string::npos)
        << result.out;

    const std::vector<json> lines = read_json_lines(result_path);
    const std::map<int, json> finals = final_records(lines);
    ASSERT_EQ(finals.size(), devices.size());
    const std::string run = finals.begin()->second["run"];
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& device = devices[i];
        SCOPED_TRACE(device);
        ASSERT_TRUE(finals.count(static_cast<int>(i) + 1));
        const json& r = finals.at(static_cast<int>(i) + 1);
        EXPECT_EQ(r["device"], device);
        EXPECT_EQ(r["run"], run);
        EXPECT_EQ(r["folder"], "fwbench-units/" + run + "/" + std::to_string(i + 1));
        EXPECT_EQ(r["paramfile"], kParameterFile);
        EXPECT_EQ(r["deliverable"], "fwriter13");
        EXPECT_GE(r["seconds"].get<double>(), 0.0);
        const std::string outcome = r["outcome"];
        const std::string shown = summary_of(result.out, device);
        // The unit's last plain line is what the summary says of it.
        const std::vector<std::string> plain = lines_of(result.out, device);
        ASSERT_FALSE(plain.empty()) << result.out;
        EXPECT_EQ(plain.back(), shown) << result.out;
        if (device == kMissingDevice) {
            EXPECT_EQ(outcome, "could not start");
            EXPECT_TRUE(r["code"].is_null());
            EXPECT_EQ(r["message"], std::string("cannot open COM1 device ") + kMissingDevice +
                                        ": No such file or directory");
            EXPECT_EQ(shown, "could not start: " + r["message"].get<std::string>());
            continue;
        }
        // Every other unit's outcome and message are its writer's last record.
        std::vector<json> own;
        for (const json& line : lines)
            if (line.contains("item") && !line.contains("progress") && line["device"] == device)
                own.push_back(line);
        ASSERT_FALSE(own.empty());
        const json& last = own.back();
        EXPECT_EQ(r["code"], last["code"]);
        EXPECT_EQ(r["message"], one_line(last["message"]));
        if (device == silent) {
            EXPECT_EQ(outcome, "no answer");
            EXPECT_EQ(r["code"], 18);
            EXPECT_EQ(r["message"], one_line(message_text("fwriter13", 18)));
            EXPECT_EQ(shown.rfind("no answer: " + r["message"].get<std::string>() +
                                      " (code 18); switch the unit off and on",
                                  0),
                      0u)
                << shown;
        } else if (device == erase_fault || device == pulled) {
            EXPECT_EQ(outcome, "failed");
            if (device == erase_fault) {
                EXPECT_EQ(r["code"], 29);
            } else {
                EXPECT_EQ(r["device_lost"], true);
            }
            EXPECT_NE(r["code"], 3);
            const std::string state = r["device_lost"] == true ? "device gone" : "failed";
            EXPECT_EQ(shown, state + ": " + r["message"].get<std::string>() + " (code " +
                                 std::to_string(r["code"].get<int>()) + ")");
        } else {
            EXPECT_EQ(outcome, "written");
            EXPECT_EQ(r["code"], 3);
            ASSERT_EQ(r["ranges"].size(), 1u);
            EXPECT_EQ(r["ranges"][0]["bytes"], kRangeEnd);
            EXPECT_EQ(r["device_lost"], false);
            EXPECT_FALSE(r["fullsum"].is_null());
            EXPECT_EQ(shown, "written: " + r["message"].get<std::string>());
        }
    }
}

// A parameter file that the writer refuses before its menu: the unit could not start, with the
// writer's own message and code in the summary, in an item 0 record and in its final record.
TEST_F(Bench, ARefusedParameterFileShowsTheWritersMessage)
{
    struct Case {
        std::string name;
        std::string text;
        int code;              // the writer's code; 0: fwbench refuses the name before any writer starts
        std::string message;
    };
    const std::string good = dir_.read(kParameterFile);
    std::string bad_rate = good;
    bad_rate.replace(bad_rate.find("20:115200"), 9, "20:9999999");
    const std::string no_dot = "a \".\" within its first 9 characters: ";
    const std::vector<Case> cases = {
        {"NODOT", good, 0, no_dot + "NODOT has none"},
        {"VERYLONGNAME1.DAT", good, 0, no_dot + "VERYLONGNAME1.DAT has none"},  // the writer takes 12 characters
        {"RANGE.DAT", bad_rate, 17, one_line(message_text("fwriter13", 17))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write(c.name, c.text);
        const std::string result_path = dir_.file(c.name + ".jsonl");
        const ProcessResult result = bench({"--result", result_path, c.name, "/dev/null"});
        ASSERT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe() << "\n" << result.out;
        if (c.code == 0) {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_FALSE(dir_.exists("fwbench-units/")) << "no unit folder before the name is taken";
            continue;
        }
        const std::string& message = c.message;
        EXPECT_EQ(summary_of(result.out, "/dev/null"),
                  "could not start: " + message + " (code " + std::to_string(c.code) + ")")
            << result.out;
        const std::vector<json> lines = read_json_lines(result_path);
        const std::vector<json> start = records_of_item(lines, 0);
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0]["code"], c.code);
        EXPECT_EQ(one_line(start[0]["message"]), message);
        const std::map<int, json> finals = final_records(lines);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals.begin()->second["outcome"], "could not start");
        EXPECT_EQ(finals.begin()->second["code"], c.code);
        EXPECT_EQ(finals.begin()->second["message"], message);
    }
}

// Names without a drive letter, in the parameter file or typed at the file-name prompt, are
// found as the writer run alone in the bench folder finds them; each unit's checksum file is
// still its own.
TEST_F(Bench, NamesWithoutADriveAreFoundInTheBenchFolder)
{
    struct Case {
        const char* what;
        std::string line_70;
        std::string keys;
    };
    const std::vector<Case> cases = {
        {"line 70", "70:IMAGE.BIN", "3\n4\n\n \0338\n"},
        {"typed", "70:C:\\NOSUCH.BIN", "3\n4\nimage.bin\n \0338\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = bench_lines();
        lines.back() = c.line_70;
        dir_.write(kParameterFile, parameter_text(lines, 115200));
        const std::string keys = dir_.write("drive.keys", c.keys);
        const size_t from = targets_.size();
        const std::string first = add_target(), second = add_target();
        const ProcessResult result = bench({"--keys", keys, kParameterFile, first, second});
        stop_targets();
        ASSERT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
        for (int n = 1; n <= 2; ++n) {
            expect_written(from + static_cast<size_t>(n - 1));
            EXPECT_TRUE(file_exists(unit_folder(dir_.path(), result.out, n) + "/" + kSumFile)) << n;
        }
        EXPECT_FALSE(dir_.exists(kSumFile));
    }
}

// An absolute FWRITER_TRACE: each unit's trace in its own folder, the named file not touched.
TEST_F(Bench, EachUnitTracesIntoItsOwnFolder)
{
    const std::string first = add_target(), second = add_target();
    const ProcessResult result = bench({kParameterFile, first, second}, {{"FWRITER_TRACE", dir_.file("com.trace")}});
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
    EXPECT_FALSE(dir_.exists("com.trace"));
    for (int n = 1; n <= 2; ++n) {
        const std::string trace = unit_folder(dir_.path(), result.out, n) + "/com.trace";
        ASSERT_TRUE(file_exists(trace)) << trace;
        // The trace of this unit's device only: its write-mode request and nothing twice.
        const std::string text = read_file(trace);
        EXPECT_NE(text.find("d6"), std::string::npos) << text.substr(0, 400);
    }
    EXPECT_NE(read_file(unit_folder(dir_.path(), result.out, 1) + "/com.trace"),
              read_file(unit_folder(dir_.path(), result.out, 2) + "/com.trace"));
}

// A result file on a full disk (a small tmpfs): a line it does not take whole is cut off again,
// so that the file stays whole lines, and the loss is said on standard error and in the
// summary, with status 1.
TEST_F(Bench, AFullResultFileLosesNoLineInPart)
{
    const std::string mount = dir_.file("small");
    std::filesystem::create_directory(mount);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs " + mount + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)std::system(("umount " + at).c_str()); }
    } unmount{mount};
    // The result file ends 40 bytes before the end of its last page, and a filler takes every
    // other page: the first line fits in part only.
    const std::string before = "{\"pad\":\"" + std::string(4096 - 40 - 11, 'x') + "\"}\n";
    const std::string result_path = mount + "/result.jsonl";
    write_file(result_path, before);
    {
        std::ofstream filler(mount + "/filler", std::ios::binary);
        const std::string page(4096, '\0');
        while (filler.write(page.data(), page.size()))
            filler.flush();
    }
    const std::string device = add_target();
    const ProcessResult result = bench({"--result", result_path, kParameterFile, device});
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(1)) << result.status.describe() << "\n" << result.out << result.err;
    expect_written(0);
    EXPECT_EQ(read_file(result_path), before);
    EXPECT_NE(result.err.find("fwbench: a record is lost: cannot write the result file " + result_path +
                              ": No space left on device"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find(" records lost: the result file " + result_path + " did not take them\n"),
              std::string::npos)
        << result.out;
    // With room again, the next run's lines start on lines of their own.
    std::filesystem::remove(mount + "/filler");
    const std::string again = add_target();
    const ProcessResult next = bench({"--result", result_path, kParameterFile, again});
    stop_targets();
    EXPECT_TRUE(next.status.exited_with(0)) << next.status.describe() << "\n" << next.out << next.err;
    const std::vector<json> lines = read_json_lines(result_path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(final_records(lines).size(), 1u);
}

// A writer named from fwbench's folder, by a relative path or through "." or an empty entry of
// PATH, is run from every unit folder.
TEST_F(Bench, RelativeWriterIsFoundFromEveryUnitFolder)
{
    std::filesystem::create_symlink(bin_path("fwriter13"), dir_.file("mywriter"));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    struct Case {
        std::string deliverable, path;
    };
    for (const Case& c : std::vector<Case>{{"./mywriter", path}, {"mywriter", ":" + path}, {"mywriter", ".:" + path}}) {
        SCOPED_TRACE(c.deliverable + " with PATH " + c.path.substr(0, 2));
        const std::string device = add_target();  // a target is written once
        const ProcessResult result =
            bench({"--deliverable", c.deliverable, kParameterFile, device}, {{"PATH", c.path}});
        ASSERT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("  " + device + ": written: "), std::string::npos) << result.out;
    }
}

// The parameter file named as the writer takes it (another extension, another case), a unit
// named by LABEL=DEVICE, and a device whose path holds "=" as it is.
TEST_F(Bench, NamesAsTheWriterAndTheOperatorGiveThem)
{
    const std::string labelled = add_target(), with_equals = add_target();
    std::filesystem::create_symlink(with_equals, dir_.file("com=b"));
    const ProcessResult result = bench({"w.prm", "left\x1b[2J=" + labelled, "com=b"});
    stop_targets();
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe() << "\n" << result.out << result.err;
    expect_written(0);
    expect_written(1);
    // The label as the operator gave it, its control characters made harmless.
    EXPECT_NE(result.out.find("  left?[2J (" + labelled + "): written: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  com=b: written: "), std::string::npos) << result.out;
    EXPECT_FALSE(lines_of(result.out, "left?[2J").empty()) << result.out;
    for (int n : {1, 2})
        EXPECT_TRUE(file_exists(unit_folder(dir_.path(), result.out, n) + "/" + kSumFile)) << result.out;
}

// A folder fwbench cannot write in: the reason is the system's own. Root writes anywhere, so
// there fwbench runs as nobody.
TEST_F(Bench, AFolderItCannotWriteSaysWhy)
{
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        const std::string setpriv = find_on_path("setpriv");
        if (setpriv.empty())
            GTEST_SKIP() << "no setpriv to run fwbench as nobody";
        prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    struct Case {
        bool units_folder_there;
        std::string err;
    };
    const std::vector<Case> cases = {
        {false, "fwbench: cannot make the folder fwbench-units: Permission denied\n"},
        {true, "fwbench: cannot make a run folder in fwbench-units: Permission denied\n"},
    };
    ::chmod(dir_.path().c_str(), 0755);
    // The programs as nobody can reach them, wherever the build is (a checkout under a private
    // folder, say): fwbench and the writer beside it, copied into the test's folder.
    const std::string programs = dir_.file("bin");
    std::filesystem::create_directory(programs);
    for (const char* program : {"fwbench", "fwriter13"})
        std::filesystem::copy_file(bin_path(program), programs + "/" + program);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const std::string folder = dir_.file(c.units_folder_there ? "with-units" : "bare");
        dir_.write(std::filesystem::path(folder).filename().string() + "/" + kParameterFile, dir_.read(kParameterFile));
        if (c.units_folder_there)
            std::filesystem::create_directory(folder + "/fwbench-units");
        for (const std::string& f : {folder, folder + "/fwbench-units"})
            ::chmod(f.c_str(), 0555);
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {programs + "/fwbench", kParameterFile, "/dev/null"});
        const ProcessResult result = run_piped(argv, "", {}, folder, 20s);
        EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe() << "\n" << result.err;
        EXPECT_EQ(result.err, c.err);
        ::chmod(folder.c_str(), 0755);
    }
}

// At 80 columns the table has a header row, every row fits, and a redraw in place never scrolls,
// also with more units than rows; the clocks move while no record comes (one unit's slow erase
// after all the others have ended) and the messages can be read.
TEST_F(Bench, TableFitsTheTerminal)
{
    constexpr size_t kUnits = 16;
    const std::string written = one_line(message_text("fwriter13", 3, kImageDosName)).substr(0, 30);
    struct Case {
        unsigned short rows;
        bool long_names;  // the devices named as /dev/serial/by-id names them
    };
    for (const Case& c : std::vector<Case>{{24, false}, {12, true}}) {
        const unsigned short rows = c.rows;
        SCOPED_TRACE(rows);
        std::vector<std::string> args{kParameterFile}, names;
        for (size_t i = 0; i < kUnits; ++i) {
            names.push_back(i == 0 ? add_target({"--erase-time", "4000"}) : add_target());
            if (c.long_names) {
                names.back() = dir_.file("by-id/usb-Bench_Cable_SN" + std::to_string(1000 + i) + "-if00-port0");
                std::filesystem::create_directories(dir_.file("by-id"));
                std::filesystem::create_symlink(targets_.back()->pty_path(), names.back());
            }
            args.push_back(names.back());
        }
        const size_t shown = std::min<size_t>(kUnits, rows - 3u);
        PtySession session;
        session.set_size(rows, 80);
        std::vector<std::string> argv{bin_path("fwbench")};
        argv.insert(argv.end(), args.begin(), args.end());
        session.start(argv, {}, dir_.path());
        const auto status = session.wait_exit(60s);
        ASSERT_TRUE(status) << session.screen();
        EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << session.screen();

        const std::string raw = session.raw();
        const size_t summary = raw.rfind("\x1b[J", raw.find(" units written, "));
        ASSERT_NE(summary, std::string::npos) << raw;
        Terminal terminal(rows, 80);
        terminal.feed(raw.substr(0, summary + 3));
        EXPECT_EQ(terminal.scrolls(), 0);
        EXPECT_EQ(terminal.wraps(), 0);
        const std::vector<std::string> screen = terminal.lines();
        EXPECT_EQ(screen[0].find(" #  UNIT"), 0u) << screen[0];
        for (size_t n = 1; n <= shown; ++n) {
            const std::string& row = screen[n];
            const std::string& name = names[n - 1];
            const std::string shown_name = name.size() > 19 ? "\\.\\.\\." + name.substr(name.size() - 16) : name;
            EXPECT_TRUE(
                std::regex_search(row, std::regex("^ ?" + std::to_string(n) + "  " + shown_name + " +written ")))
                << row;
            EXPECT_NE(row.find(written), std::string::npos) << row;
            EXPECT_LT(row.size(), 80u) << row;
        }
        const std::string status_line = screen[shown + 1];
        EXPECT_EQ(status_line.find("16 units: 16 written, 0 failed, 0 running"), 0u) << status_line;
        EXPECT_EQ(status_line.find("units 10 to 16 not shown") != std::string::npos, shown < kUnits) << status_line;

        // Every frame's status line counts what its rows show; a written row shows its message.
        for (const auto& frame : terminal.frames()) {
            size_t written_rows = 0;
            for (size_t n = 1; n <= shown && n < frame.size(); ++n)
                if (std::regex_search(frame[n], std::regex("^ ?[0-9]+  \\S+ +written "))) {
                    ++written_rows;
                    EXPECT_FALSE(std::regex_search(frame[n], std::regex("\\[[#.]+\\]"))) << frame[n];
                }
            std::smatch counted;
            const std::string status_row = frame.size() > shown + 1 ? frame[shown + 1] : "";
            if (std::regex_search(status_row, counted, std::regex("^16 units: ([0-9]+) written")) && shown == kUnits) {
                EXPECT_EQ(std::stoul(counted[1].str()), written_rows) << status_row;
            }
        }

        // The slow unit waits for its erase with nothing coming from its writer: its time moves.
        std::set<std::string> times;
        const std::regex slow_row("^ 1  \\S+ +writing +([0-9.]+) s  \\[\\.+\\]$");
        for (const auto& frame : terminal.frames()) {
            std::smatch match;
            const std::string row = frame.size() > 1 ? frame[1] : "";
            if (line_with(frame, " 1 running;").empty() || !std::regex_search(row, match, slow_row))
                continue;
            times.insert(match[1].str());
        }
        EXPECT_GE(times.size(), 2u) << raw;
    }
}

// A first Ctrl-C asks the writers to end and says that a second one stops them at once.
TEST_F(Bench, CtrlCSaysThatASecondStopsAtOnce)
{
    const std::string slow = add_target({"--erase-time", "4000"});
    PtySession session;
    session.start({bin_path("fwbench"), kParameterFile, slow}, {}, dir_.path());
    ASSERT_TRUE(session.wait_for(slow + "  writing", 10s)) << session.screen();
    session.send(key::ctrl_c);
    ASSERT_TRUE(session.wait_for("Stopping: a second Ctrl-C stops the writers at once. 1 unit: ", 10s))
        << session.screen();
    const auto status = session.wait_exit(10s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(session.screen().find("  " + slow + ": stopped: "), std::string::npos) << session.screen();
}

}  // namespace
