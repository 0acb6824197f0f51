// The result records of FWRITER_RESULT: one JSON line for each finished item 2 to 7 with its
// outcome as the screen shows it, progress lines while items 2 and 4 send data, several writers
// sharing one file, and nothing at all without the variable.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/json_lines.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRecordFile = "result.jsonl";
constexpr uint32_t kExpectedFullSum = 0x12345678;  // line 72: never the target's checksum

std::vector<json> records_of(const std::vector<json>& lines, bool progress)
{
    std::vector<json> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const json& l) { return l.contains("progress") == progress; });
    return out;
}

// The screen's hex value after `label`, as code 27 shows the full checksum.
uint32_t shown_hex(const std::string& screen, const std::string& label)
{
    const size_t at = screen.find(label);
    return at == std::string::npos ? 0
                                   : static_cast<uint32_t>(std::stoul(screen.substr(at + label.size()), nullptr, 16));
}

// A message of the catalogue as the record holds it: its lines without the last line end.
std::string record_text(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Two write ranges; the second ends inside its last 512-byte block, which still goes out whole.
struct Range {
    uint32_t start, end, sent;
};
const std::vector<Range> kRanges = {{0x0, 0x2000, 0x2000}, {0x3000, 0x4F00, 0x2000}};

std::vector<std::string> record_lines()
{
    return {"51:5000", "52:5000",   "53:5000",      "54:5000",          "60:PROG",
            "62:0 1",  "63:0 2000", "63:3000 4F00", "70:C:\\IMAGE.BIN", "72:12345678"};
}

std::string record_image()
{
    std::mt19937 rng(4);
    std::string data(0x5000, '\0');
    for (char& b : data)
        b = static_cast<char>(rng());
    return image_with(kFlashSize, 0xFF, 0, data);
}

WriterSetup record_setup(const std::string& deliverable, const std::string& record_path, bool paced,
                         std::vector<std::string> target = {})
{
    WriterSetup setup{deliverable, record_lines(), std::move(target)};
    setup.rate = deliverable == "fwriterk" || deliverable == "hhwriter" ? 51200 : 115200;  // the fastest of each
    setup.env = {{"FWRITER_RESULT", record_path}};
    if (paced)  // the line's pace gives the write its seconds, so that progress lines come between
        setup.env.emplace_back("FWRITER_COM1_PACED", "1");
    return setup;
}

// Item 3, then `item` to its outcome and back to the menu; the outcome's screen.
std::string run_to_outcome(WriterRun& run, int item)
{
    run.dir().write(kImageFile, record_image());
    EXPECT_TRUE(run.start()) << run.failure();
    EXPECT_TRUE(run.write_mode()) << run.failure();
    if (item == 3)
        return {};
    const auto shown = run.run_item(item);
    EXPECT_TRUE(shown) << run.failure();
    EXPECT_TRUE(run.back_to_menu()) << run.failure();
    return shown.value_or("");
}

struct RecordCase {
    const char* name;
    int item;
    int code;
    std::vector<std::string> target;  // fwtarget options
    std::vector<std::string> keys;    // besides time, deliverable, device, paramfile, item, code, seconds
    bool paced = false;
};

// clang-format off
const std::vector<RecordCase> kCases = {
    {"item4_written", 4, 3, {}, {"message", "file", "ranges", "fullsum", "sumfile"}, true},
    {"item3_ack", 3, 0, {}, {}},
    {"item7_full_checksum", 7, 27, {}, {"message", "fullsum"}},
    {"item6_mismatch", 6, 52, {}, {"message", "fullsum", "expected"}},
    {"item2_mismatch", 2, 52, {}, {"message", "file", "ranges", "fullsum", "expected"}},
    {"item4_erase_fault", 4, 29, {"--status", "erase:9@1"}, {"message", "file", "ranges"}},
};
// clang-format on

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class Record : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Record, HoldsTheItemsOutcome)
{
    const RecordCase& c = GetParam();
    const std::string deliverable = "fwriter13";
    TempDir files;
    const std::string path = files.file(kRecordFile);
    WriterRun run(record_setup(deliverable, path, c.paced, c.target));
    const std::string screen = run_to_outcome(run, c.item);
    const std::string flash = run.stop_target_and_read_flash();
    ASSERT_TRUE(run.finish()) << run.failure();

    const std::vector<json> lines = read_json_lines(path);
    const std::vector<json> records = records_of(lines, false);
    ASSERT_EQ(records.size(), c.item == 3 ? 1u : 2u) << path;
    const json& r = records.back();
    std::vector<std::string> keys{"time", "deliverable", "device", "paramfile", "item", "code", "seconds"};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    std::vector<std::string> held;
    for (const auto& item : r.items())
        held.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, keys) << r.dump();

    EXPECT_EQ(r["deliverable"], deliverable);
    EXPECT_EQ(r["paramfile"], kParameterFile);
    EXPECT_EQ(r["item"], c.item);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_GT(r["seconds"].get<double>(), 0.0);
    EXPECT_LT(r["seconds"].get<double>(), 60.0);
    const std::string time = r["time"];
    EXPECT_EQ(time.size(), std::string("2026-12-24T17:10:03+00:00").size()) << time;
    EXPECT_EQ(time[10], 'T') << time;
    EXPECT_EQ(time[22], ':') << time;
    EXPECT_EQ(records.front()["item"], 3);  // the write-mode request before it
    EXPECT_EQ(records.front()["code"], 0);

    if (r.contains("file")) {
        EXPECT_EQ(r["file"], kImageDosName);
    }
    if (r.contains("fullsum") && c.code == 27) {
        EXPECT_EQ(r["fullsum"], shown_hex(screen, "Full Check-Sum = "));
    }
    if (r.contains("fullsum") && c.item != 7) {
        EXPECT_EQ(r["fullsum"], byte_sum(flash));
    }
    if (r.contains("expected")) {
        EXPECT_EQ(r["expected"], kExpectedFullSum);
    }
    switch (c.code) {
    case 3:
        EXPECT_EQ(r["message"], record_text(message_text(deliverable, 3, kImageDosName)));
        EXPECT_EQ(r["sumfile"], kSumFile);
        break;
    case 27: EXPECT_EQ(r["message"], record_text(message_text(deliverable, 27, "", r["fullsum"]))); break;
    case 52:
        EXPECT_EQ(r["message"], record_text(message_text(deliverable, 52, "", kExpectedFullSum, r["fullsum"])));
        break;
    case 29: EXPECT_EQ(r["message"], record_text(message_text(deliverable, 29, "", 0, 0, 0))); break;
    }

    const std::vector<json> progress = records_of(lines, true);
    if ((c.item == 4 && c.code == 3) || c.item == 2) {
        const std::string image = record_image();
        ASSERT_EQ(r["ranges"].size(), kRanges.size()) << r.dump();
        for (size_t i = 0; i < kRanges.size(); ++i) {
            const json& range = r["ranges"][i];
            EXPECT_EQ(range["start"], kRanges[i].start);
            EXPECT_EQ(range["end"], kRanges[i].end);
            EXPECT_EQ(range["bytes"], kRanges[i].sent);
            EXPECT_EQ(range["sum"], byte_sum(image, kRanges[i].start, kRanges[i].start + kRanges[i].sent));
        }
        ASSERT_FALSE(progress.empty());
        int64_t before = 0;
        for (const json& p : progress) {
            EXPECT_EQ(p["item"], c.item);
            EXPECT_EQ(p["device"], r["device"]);
            EXPECT_EQ(p["progress"]["of"], 0x4000);
            EXPECT_GT(p["progress"]["bytes"].get<int64_t>(), before) << p.dump();
            before = p["progress"]["bytes"];
        }
        EXPECT_EQ(before, 0x4000);
        if (c.paced) {  // some 1.5 s of line time: lines come between, never more than twice a second
            EXPECT_GE(progress.size(), 2u);
            EXPECT_LE(progress.size(), 2 * r["seconds"].get<double>() + 2);
        }
    } else if (r.contains("ranges")) {
        EXPECT_EQ(r["ranges"], json::array());  // the fault came before the first write range
        EXPECT_TRUE(progress.empty());
    } else {
        EXPECT_TRUE(progress.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Items, Record, ::testing::ValuesIn(kCases), [](const auto& test) { return test.param.name; });

// Four writers, each with its own simulator, write at once into one file: every line is whole
// JSON, every writer's records are there.
TEST(Records, OfConcurrentWritersShareOneFileLineByLine)
{
    TempDir files;
    const std::string path = files.file(kRecordFile);
    const std::vector<std::string> deliverables{"fwriter13", "fwriter12", "fwriterk", "hhwriter"};
    std::vector<std::unique_ptr<WriterRun>> runs;
    for (const std::string& d : deliverables)
        runs.push_back(std::make_unique<WriterRun>(record_setup(d, path, true)));
    std::vector<std::thread> threads;
    for (auto& run : runs)
        threads.emplace_back([&run] {
            run_to_outcome(*run, 4);
            EXPECT_TRUE(run->finish()) << run->failure();
        });
    for (std::thread& t : threads)
        t.join();

    const std::vector<json> lines = read_json_lines(path);
    for (const std::string& d : deliverables) {
        SCOPED_TRACE(d);
        int item4 = 0;
        for (const json& r : records_of(lines, false)) {
            if (r["deliverable"] != d || r["item"] != 4)
                continue;
            ++item4;
            EXPECT_EQ(r["code"], 3);
            EXPECT_EQ(r["ranges"].size(), kRanges.size());
            const std::string device = r["device"];
            const auto progress = records_of(lines, true);
            EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const json& p) {
                return p["device"] == device && p["progress"]["bytes"] == 0x4000;
            }));
        }
        EXPECT_EQ(item4, 1);
    }
    EXPECT_EQ(records_of(lines, false).size(), 2 * deliverables.size());
}

TEST(Records, WithoutTheVariableNothingIsWritten)
{
    WriterRun run({"fwriter13", record_lines()});
    run_to_outcome(run, 7);
    run.stop_target();
    ASSERT_TRUE(run.finish()) << run.failure();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(run.dir().path()))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // The parameter file, the image, the simulator's flash and frame log.
    const std::vector<std::string> expected{"IMAGE.BIN", "W.DAT", "flash.bin", "target.log"};
    EXPECT_EQ(names, expected);
}

// A result file that cannot be opened ends the start with one line naming it and the reason.
TEST(Records, FileThatCannotBeOpenedEndsTheStart)
{
    TempDir dir;
    dir.write(std::string("folder/inside"), "");
    struct Case {
        std::string path;
        const char* reason;
    };
    // A FIFO that nobody reads yet is refused at once: waiting for a reader would hold the start
    // with a blank screen, deaf to Ctrl-C.
    ASSERT_EQ(mkfifo(dir.file("unread.fifo").c_str(), 0600), 0);
    const Case cases[] = {{dir.file("missing/result.jsonl"), "No such file or directory"},
                          {dir.file("folder"), "Is a directory"},
                          {dir.file("unread.fifo"), "No such device or address"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dir.write(kParameterFile, parameter_text(record_lines()));
        const auto result =
            run_piped({bin_path("fwriter13"), kParameterFile}, "", {{"FWRITER_RESULT", c.path}}, dir.path(), 10s);
        ASSERT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(1)) << result.status.describe();
        EXPECT_EQ(result.err, "cannot open the result file " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(result.out, "");  // before the console is opened
    }
}

// How often `text` stands in `all`.
size_t count_of(const std::string& all, const std::string& text)
{
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// The reader of a result FIFO goes away in the middle of item 4: the writer is not ended by
// SIGPIPE; it says the loss once, on standard error, ends the item and puts the terminal back.
TEST(Records, AFifoWhoseReaderGoesAwayLosesRecordsNotTheWriter)
{
    TempDir files;
    const std::string path = files.file("result.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    WriterRun run(record_setup("fwriter13", path, true));
    run.dir().write(kImageFile, record_image());
    ASSERT_TRUE(run.start()) << run.failure();
    ASSERT_TRUE(run.write_mode()) << run.failure();
    const auto from = run.begin_item(4);
    ASSERT_TRUE(from) << run.failure();
    std::string got;
    ASSERT_TRUE(wait_until(
        [&] {
            char buf[4096];
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return got.find("\"progress\"") != std::string::npos;
        },
        10s))
        << got;
    close(reader);  // in the middle of the write: more progress lines and the record follow
    const auto screen = run.outcome(*from);
    ASSERT_TRUE(screen) << run.failure();
    EXPECT_NE(screen->find(message_fixed_part("fwriter13", 3)), std::string::npos) << *screen;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
    const std::string all = run.session().screen();
    EXPECT_EQ(count_of(all, "fwriter13: a result record was lost: Broken pipe\n"), 1u) << all;
    const std::string raw = run.session().raw();
    EXPECT_EQ(raw.substr(raw.size() - std::string("\x1b[0m\x1b[?25h").size()), "\x1b[0m\x1b[?25h")
        << "the colour and the cursor are not put back at the end";
    EXPECT_TRUE(same_modes(run.session().initial_modes(), run.session().terminal_modes()));
}

// A small file system of its own, mounted for one test; unmounted with everything in it.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size)
    {
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// Fills the file system that holds `path` to its last byte.
void fill_up(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'x');
    for (;;) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
    }
    close(fd);
}

// On a full disk a record that does not fit is lost whole: the file keeps no torn line, and the
// loss is said once on standard error while the items go on.
TEST(Records, OnAFullDiskARecordIsWrittenWholeOrNotAtAll)
{
    SmallDisk disk("1m");
    if (!disk.mounted())
        GTEST_SKIP() << "a small file system cannot be mounted here (not root?)";
    // The file ends 50 bytes short of its page: a record starts there and cannot end.
    const std::string earlier = "{\"earlier\":\"" + std::string(4096 - 50 - 15, 'e') + "\"}\n";
    const std::string path = disk.file(kRecordFile);
    write_file(path, earlier);
    fill_up(disk.file("filler"));

    TargetSim target;
    TempDir dir;
    dir.write(kParameterFile, parameter_text(record_lines()));
    // Item 3 and item 7, each with its record, and the end of the script.
    const ProcessResult r = run_piped({bin_path("fwriter13"), kParameterFile}, "3\n7\n",
                                      {{"FWRITER_COM1", target.pty_path()}, {"FWRITER_RESULT", path}}, dir.path(), 20s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_NE(r.out.find(message_fixed_part("fwriter13", 27)), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "fwriter13: a result record was lost: No space left on device\n");
    const std::string after = read_file(path);
    EXPECT_EQ(after.size(), earlier.size())
        << "left after the earlier line: " << after.substr(std::min(after.size(), earlier.size()));
    EXPECT_TRUE(after == earlier) << "the earlier line was changed";
}

// The device is pulled out in the middle of item 4 (the simulator ends with its pseudo-terminal):
// what is sent from then on is dropped, so progress and the ranges count only what the device
// took, a progress line says the loss at once, and every line from then on holds device_lost.
TEST(Records, ADeviceLostInTheMiddleOfItemFourIsNotCountedAsWritten)
{
    TempDir files;
    const std::string path = files.file(kRecordFile);
    WriterSetup setup = record_setup("fwriter13", path, true);
    for (std::string& line : setup.parameters)  // the write completion that never comes: soon
        if (line.rfind("5", 0) == 0 && line[2] == ':')
            line = line.substr(0, 3) + "1500";
    WriterRun run(setup);
    run.dir().write(kImageFile, record_image());
    ASSERT_TRUE(run.start()) << run.failure();
    ASSERT_TRUE(run.write_mode()) << run.failure();
    const auto from = run.begin_item(4);
    ASSERT_TRUE(from) << run.failure();
    // The first progress line comes half a second into the write, a third of the way.
    int64_t before_loss = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const json& p : records_of(read_json_lines_so_far(path), true))
                before_loss = std::max(before_loss, p["progress"]["bytes"].get<int64_t>());
            return before_loss > 0;
        },
        10s));
    run.stop_target();
    const auto lost_at = std::chrono::steady_clock::now();
    // The loss is said at once, not when the item ends.
    json lost_line;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const json& p : records_of(read_json_lines_so_far(path), true))
                if (p.contains("device_lost")) {
                    lost_line = p;
                    return true;
                }
            return false;
        },
        2s));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count(), 1.0);
    const auto screen = run.outcome(*from, 30s);
    ASSERT_TRUE(screen) << run.failure();
    EXPECT_EQ(screen->find(message_fixed_part("fwriter13", 3)), std::string::npos) << *screen;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();

    // What the target took: the blocks it received whole, 512 bytes each (line 62).
    const std::string log = run.target_log();
    const int64_t blocks_taken = static_cast<int64_t>(count_of(log, "\nrx 83 "));
    const std::vector<json> lines = read_json_lines(path);
    const std::vector<json> records = records_of(lines, false);
    ASSERT_EQ(records.size(), 2u);
    const json& r = records.back();
    EXPECT_EQ(r["item"], 4);
    EXPECT_EQ(r.value("device_lost", false), true) << r.dump();
    EXPECT_FALSE(records.front().contains("device_lost")) << "item 3 before the loss";
    int64_t in_ranges = 0;
    for (const json& range : r["ranges"])
        in_ranges += range["bytes"].get<int64_t>();
    const std::vector<json> progress = records_of(lines, true);
    ASSERT_FALSE(progress.empty());
    const int64_t last = progress.back()["progress"]["bytes"];
    EXPECT_EQ(in_ranges, last) << r.dump();
    EXPECT_GE(last, before_loss);
    // The device took whole blocks and the part of one that was on its way; a little more may
    // have gone in the moment before the loss was seen.
    EXPECT_GE(last, blocks_taken * 512) << log;
    EXPECT_LE(last, (blocks_taken + 1) * 512 + 256) << "counted as written: " << last << " of 16384";
    bool lost_seen = false;
    for (const json& p : progress) {
        if (p == lost_line)
            lost_seen = true;
        if (lost_seen) {
            EXPECT_EQ(p.value("device_lost", false), true) << p.dump();
        } else {
            EXPECT_FALSE(p.contains("device_lost")) << p.dump();
        }
    }
}

// COM1 is a symbolic link, moved to a new device while item 4 writes (an adapter pulled out and
// another plugged in): the loss and the return are each a progress line at once, and what the new
// device takes is counted again.
TEST(Records, ADeviceBackInTheMiddleOfItemFourIsCountedAgain)
{
    TempDir dir;
    const std::string path = dir.file(kRecordFile);
    const std::string link = dir.file("com1");
    std::mt19937 rng(9);
    std::string data(0x8000, '\0');
    for (char& b : data)
        b = static_cast<char>(rng());
    dir.write(kImageFile, image_with(kFlashSize, 0xFF, 0, data));
    dir.write(kParameterFile, parameter_text({"51:1500", "52:1500", "53:1500", "54:1500", "60:PROG", "62:0 1",
                                              "63:0 8000", "70:C:\\IMAGE.BIN", "72:12345678"},
                                             115200));
    auto first = std::make_unique<TargetSim>(std::vector<std::string>{"--quiet"});
    ASSERT_EQ(symlink(first->pty_path().c_str(), link.c_str()), 0);
    PtySession s;
    s.start({bin_path("fwriter13"), kParameterFile},
            {{"FWRITER_COM1", link},
             {"FWRITER_DRIVE_C", dir.path()},
             {"FWRITER_RESULT", path},
             {"FWRITER_COM1_PACED", "1"}},
            dir.path());
    ASSERT_TRUE(s.wait_for(kMenuEnd)) << s.screen();
    size_t from = s.mark();
    s.send("3\r");
    ASSERT_TRUE(s.wait_for(kMenuEnd, 10s, from)) << s.screen();
    from = s.mark();
    s.send("4\r");
    ASSERT_TRUE(s.wait_for(kNamePromptLabel, 10s, from)) << s.screen();
    from = s.mark();
    s.send("\r");

    auto progress_now = [&] { return records_of(read_json_lines_so_far(path), true); };
    ASSERT_TRUE(wait_until([&] { return !progress_now().empty(); }, 10s));
    // The new device is there before the first goes: its pseudo-terminal would otherwise get the
    // number of the lost one, which the writer never takes for it.
    TargetSim second({"--quiet"});
    first.reset();  // the first device goes
    ASSERT_TRUE(wait_until(
        [&] {
            const auto p = progress_now();
            return !p.empty() && p.back().contains("device_lost");
        },
        2s));
    const size_t lines_at_loss = progress_now().size();
    const int64_t bytes_at_loss = progress_now().back()["progress"]["bytes"];
    const std::string moved = dir.file("com1.new");
    ASSERT_EQ(symlink(second.pty_path().c_str(), moved.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);
    const auto back_at = std::chrono::steady_clock::now();
    // Looked for every 100 ms: the return is a line of its own at once, and bytes count again.
    EXPECT_TRUE(wait_until([&] { return progress_now().size() > lines_at_loss; }, 2s));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - back_at).count(), 0.5 + 0.5);
    ASSERT_TRUE(s.wait_for(kEscWait, 20s, from)) << s.screen();
    s.send("\x1b");
    ASSERT_TRUE(s.wait_for(kMenuEnd, 10s, from)) << s.screen();
    s.send("8\r");
    ASSERT_TRUE(s.wait_exit(10s).has_value());

    const std::vector<json> lines = read_json_lines(path);
    const std::vector<json> progress = records_of(lines, true);
    const std::vector<json> records = records_of(lines, false);
    ASSERT_FALSE(records.empty());
    const json& r = records.back();
    EXPECT_EQ(r.value("device_lost", false), true) << r.dump();
    // The new device, not in write mode, may answer the blocks and end the item before its end.
    const int64_t written = r["ranges"][0]["bytes"];
    EXPECT_GE(written, progress.back()["progress"]["bytes"].get<int64_t>()) << r.dump();
    EXPECT_GT(written, bytes_at_loss) << "nothing counted after the return";
    EXPECT_LT(written, 0x8000) << "what was sent while the device was away is counted";
    for (size_t i = lines_at_loss - 1; i < progress.size(); ++i)
        EXPECT_EQ(progress[i].value("device_lost", false), true) << progress[i].dump();
}

}  // namespace
