// A pseudo-terminal served at the line's pace, as a user's simulator or a network serial port
// gives it, with no wiring variable set: the writer keeps the line's pace there too, so a
// range's time-out counts from the wire, the progress shown follows the line, and ESC leaves no
// backlog that would spoil the next item.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct PacedCase {
    const char* deliverable;
    unsigned rate;           // line 20; the line runs 8E1
    unsigned kbytes;         // one write range from 0
    const char* block_code;  // line 61
};

// The line runs at 115200 / divisor, the divisor 115200 / rate rounded down (51200 runs 57600).
double character_seconds(unsigned rate)
{
    return 11.0 * (115200 / rate) / 115200;  // start, 8 data, parity, stop
}

// Line 61's code c gives blocks of 128 x 2^(c-1) bytes.
size_t block_size(const PacedCase& c)
{
    return 128u << (std::stoi(std::string(c.block_code).substr(3)) - 1);
}

// A write range that takes seconds of line time and a range time-out (line 51) shorter than
// that: a writer that ran ahead of the line would see it run out while the line is still busy.
WriterSetup paced_setup(const PacedCase& c)
{
    char range[32];
    std::snprintf(range, sizeof range, "63:0 %x", c.kbytes * 1024);
    WriterSetup setup;
    setup.deliverable = c.deliverable;
    setup.rate = c.rate;
    setup.parameters = {"50:1000", "51:3000",    "52:3000", "53:5000", "54:5000",
                        "60:PROG", c.block_code, "62:0 1",  range,     "70:C:\\IMAGE.BIN"};
    setup.target_options = {"--pace", "--rate", std::to_string(c.rate), "--parity", "even"};
    setup.trace = true;
    return setup;
}

class PacedLine : public ::testing::TestWithParam<PacedCase> {
protected:
    // The test's environment runs pseudo-terminals at the raw byte path; these cases run with
    // the wiring as a user has it.
    void SetUp() override { unsetenv("FWRITER_COM1_PACED"); }

    // The write-data file holds `data` from 0; the writer started, in write mode, item 4 begun.
    // The screen offset of the item's outcome, or nothing (run.failure() says why).
    static std::optional<size_t> begin_write(WriterRun& run, const std::string& data)
    {
        run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, data));
        if (!run.start() || !run.write_mode())
            return std::nullopt;
        return run.begin_item(4);
    }
};

TEST_P(PacedLine, ItemFourWritesWithARangeTimeOutShorterThanTheLineTimeAndTheEndFrameFollowsTheData)
{
    const PacedCase& c = GetParam();
    WriterRun run(paced_setup(c));
    const std::string data = random_bytes(7, c.kbytes * 1024);
    const auto from = begin_write(run, data);
    ASSERT_TRUE(from) << run.failure();

    // fwriterk shows each block as it starts it: the counter follows the line.
    std::vector<double> block_shown;
    const auto start = Clock::now();
    if (std::string(c.deliverable) == "fwriterk") {
        const size_t blocks = data.size() / block_size(c);
        size_t at = *from;
        for (size_t block = 0; block < blocks; ++block) {
            const std::string text = "Block " + std::to_string(block);
            if (!run.session().wait_for(text, 10s, at))
                break;
            at = run.session().screen().find(text, at) + text.size();
            block_shown.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    const auto screen = run.outcome(*from, 60s);
    ASSERT_TRUE(screen) << run.failure();
    EXPECT_NE(screen->find(message_fixed_part(c.deliverable, 3)), std::string::npos) << *screen;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
    EXPECT_TRUE(run.stop_target_and_read_flash().substr(0, data.size()) == data) << "the flash differs from the data";

    // In the trace, a byte sent is noted once the device has taken it: on a paced line the data
    // take their line time, and the end-of-data frame goes out right behind the last data byte.
    struct SentByte {
        uint8_t byte;
        double at;
    };
    std::vector<SentByte> sent;
    for (const TraceLine& line : read_com_trace(run.trace_path()))
        for (uint8_t b : line.bytes)
            if (line.from_pc)
                sent.push_back({b, line.at});
    // Before the first block head come only write-mode requests, designations and the erase.
    size_t first_block = 0;
    while (first_block < sent.size() && sent[first_block].byte != 0x83)
        ++first_block;
    const size_t end_frame_at = first_block + data.size() + 4 * (data.size() / block_size(c));
    ASSERT_LT(end_frame_at, sent.size());
    ASSERT_EQ(sent[end_frame_at].byte, 0x84);
    const double first_data = sent[first_block].at;
    const double last_data = sent[end_frame_at - 1].at;
    const double end_frame = sent[end_frame_at].at;
    ASSERT_GT(first_data, 0);
    ASSERT_GT(end_frame, 0);
    const double line_time = static_cast<double>(data.size()) * character_seconds(c.rate);
    EXPECT_GE(last_data - first_data, 0.9 * line_time);
    EXPECT_LE(end_frame - last_data, 30 * character_seconds(c.rate));

    if (!block_shown.empty()) {
        const double per_block = line_time / static_cast<double>(block_shown.size());
        EXPECT_GE(block_shown.back() - block_shown.front(), 0.8 * per_block * (block_shown.size() - 1));
    }
}

TEST_P(PacedLine, EscInTheMiddleOfItemFourLeavesNoBacklogForTheNextWrite)
{
    const PacedCase& c = GetParam();
    WriterRun run(paced_setup(c));
    const std::string data = random_bytes(7, c.kbytes * 1024);
    const auto from = begin_write(run, data);
    ASSERT_TRUE(from) << run.failure();
    ASSERT_TRUE(run.wait_log("rx 83", 10s)) << run.target_log();
    std::this_thread::sleep_for(1s);
    const auto esc_at = Clock::now();
    run.session().send("\x1b");
    const auto stopped = run.outcome(*from, 10s);
    ASSERT_TRUE(stopped) << run.failure();
    EXPECT_NE(stopped->find(message_fixed_part(c.deliverable, 38)), std::string::npos) << *stopped;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();

    // The operator's habit: item 3 first. The target is still in write mode and lets the
    // request pass unanswered, so the item ends after line 50's time with the END / Return
    // prompt; the writer is then where it was after the ESC.
    const size_t asked = run.choose(3);
    const auto answered = [&](const char* text) {
        return run.session().screen().find(text, asked) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return answered(kMenuEnd) || answered(kEndReturn); }, 10s)) << run.failure();
    if (answered(kEndReturn)) {
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
    }
    const auto again = run.begin_item(4);
    ASSERT_TRUE(again) << run.failure();
    const auto screen = run.outcome(*again, 60s);
    ASSERT_TRUE(screen) << run.failure();
    EXPECT_NE(screen->find(message_fixed_part(c.deliverable, 3)), std::string::npos) << *screen;
    const double taken = std::chrono::duration<double>(Clock::now() - esc_at).count();
    const double line_time = static_cast<double>(data.size()) * character_seconds(c.rate);
    // The block under way at the ESC goes out whole (at most one block's line time), then item 3's
    // second and the line time of the whole range, and a little for the screens.
    EXPECT_LE(taken, 2 * line_time + 1.0 + 2.0) << "from the ESC to the second write's end";
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
    EXPECT_TRUE(run.stop_target_and_read_flash().substr(0, data.size()) == data) << "the flash differs from the data";
}

// The far end goes away in the middle of item 4 (the target switched off, an adapter pulled out):
// the writer drops what it sends at the line's pace, as on a line nobody listens to, and idles
// while it waits for the line. It reports within the range's line time and line 51, or at once
// after an ESC.
TEST_P(PacedLine, FarEndGoneInTheMiddleOfItemFourEndsWithinTheLineTimeOrAtEscAndIdles)
{
    const PacedCase& c = GetParam();
    const double line_time = static_cast<double>(c.kbytes * 1024) * character_seconds(c.rate);
    for (const bool esc : {false, true}) {
        SCOPED_TRACE(esc ? "ESC after the loss" : "waiting for the report");
        WriterRun run(paced_setup(c));
        const auto from = begin_write(run, random_bytes(7, c.kbytes * 1024));
        ASSERT_TRUE(from) << run.failure();
        const auto item_start = Clock::now();
        ASSERT_TRUE(run.wait_log("rx 83", 10s)) << run.target_log();
        std::this_thread::sleep_for(500ms);
        run.stop_target();
        const auto gone_at = Clock::now();
        const double cpu_before = process_cpu_seconds(run.session().pid());
        if (esc) {
            std::this_thread::sleep_for(500ms);
            run.session().send("\x1b");
        }
        const auto screen = run.outcome(*from, 60s);
        ASSERT_TRUE(screen) << run.failure();
        const auto ended_at = Clock::now();
        const double cpu = process_cpu_seconds(run.session().pid()) - cpu_before;
        const double waited = std::chrono::duration<double>(ended_at - gone_at).count();
        EXPECT_EQ(screen->find(message_fixed_part(c.deliverable, 3)), std::string::npos) << *screen;
        if (esc) {
            EXPECT_NE(screen->find(message_fixed_part(c.deliverable, 38)), std::string::npos) << *screen;
            EXPECT_LE(waited, 0.5 + 1.0);
        } else {
            EXPECT_LE(std::chrono::duration<double>(ended_at - item_start).count(), line_time + 3.0 + 2.0);
        }
        // Processor time comes in clock ticks of 10 ms: only the long wait measures it. A writer
        // that spins while it waits takes a whole core; one that idles between the kit's ticks
        // takes a few percent (bench_wait_cpu measures it), more on a loaded machine.
        if (!esc) {
            EXPECT_LE(cpu, 0.25 * waited) << cpu << " s of processor time in " << waited << " s";
        }
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
        ASSERT_TRUE(run.finish()) << run.failure();
    }
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PacedLine,
                         ::testing::Values(PacedCase{"fwriter13", 115200, 64, "61:7"},
                                           PacedCase{"fwriterk", 51200, 32, "61:4"}),
                         [](const ::testing::TestParamInfo<PacedCase>& param) {
                             return std::string(param.param.deliverable);
                         });

}  // namespace
