// The times of the programming exchanges, measured end to end: the pause after an erase
// completion (TXDELY), which no ESC cuts short, and the time-outs of the designation, the
// erase, the write completion and the full-checksum reply. Bounds are generous: they catch a
// pause or a time-out that is missing, counted in the wrong unit or from the wrong moment. Each
// runs on both line drivers: the program's own UART driver and the comm kit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTick = 1229 / 1193182.0;  // seconds

double seconds_since(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

const std::vector<std::string> kTable = {"60:PROG", "62:0 1", "63:0 800", "70:C:\\IMAGE.BIN"};

std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

class EraseCompletion : public ::testing::TestWithParam<Deliverable> {};

TEST_P(EraseCompletion, TxDelayPausesTheWalkAndNoEscEndsThePause)
{
    const std::string deliverable = GetParam().name;
    constexpr int kTxDely = 500;
    const double pause = kTxDely * kTick;

    // The pause, measured on the writer's own trace: from the erase completion it receives to
    // the first block it sends.
    {
        WriterRun run({deliverable, with(kTable, {"31:500"}), {}, true});
        run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, std::string(0x800, '\x11')));
        ASSERT_TRUE(run.start()) << run.failure();
        ASSERT_TRUE(run.write_mode()) << run.failure();
        const auto shown = run.run_item(4);
        ASSERT_TRUE(shown) << run.failure();
        EXPECT_NE(shown->find(message_text(deliverable, 3, kImageDosName)), std::string::npos) << *shown;
        double completion = -1, first_block = -1;
        for (const TraceLine& r : read_com_trace(run.trace_path())) {
            if (!r.from_pc && r.bytes == std::vector<uint8_t>{0x85})
                completion = r.at;
            if (r.from_pc && completion >= 0 && first_block < 0 && !r.bytes.empty() && r.bytes[0] == 0x83)
                first_block = r.at;
        }
        ASSERT_GE(completion, 0) << "no erase completion in the trace";
        ASSERT_GE(first_block, 0) << "no block after the erase completion";
        std::printf("TXDELY %d: first block %.3f s after the erase completion (%.3f s expected)\n", kTxDely,
                    first_block - completion, pause);
        EXPECT_GT(first_block - completion, pause - 0.03);
        EXPECT_LT(first_block - completion, pause + 0.4);
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
        ASSERT_TRUE(run.finish()) << run.failure();
    }

    // ESC during the pause: the erase exchange does not look; the key waits for the block
    // transfer's first ESC test, which ends the walk before any block.
    {
        WriterRun run({deliverable, with(kTable, {"31:500"}), {}});
        run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, std::string(0x800, '\x11')));
        ASSERT_TRUE(run.start()) << run.failure();
        ASSERT_TRUE(run.write_mode()) << run.failure();
        const auto from = run.begin_item(4);
        ASSERT_TRUE(from) << run.failure();
        ASSERT_TRUE(run.wait_log("\ntx 85")) << run.target_log();
        const auto completion = Clock::now();
        std::this_thread::sleep_for(100ms);
        run.session().send(key::esc);
        const auto shown = run.outcome(*from);
        const double after = seconds_since(completion);
        ASSERT_TRUE(shown) << run.failure();
        EXPECT_NE(shown->find(message_text(deliverable, 38)), std::string::npos) << *shown;
        std::printf("ESC in the TXDELY pause: code 38 %.3f s after the erase completion\n", after);
        EXPECT_GT(after, pause - 0.05);
        EXPECT_LT(after, pause + 0.5);
        EXPECT_EQ(run.target_log().find("\nrx 83 "), std::string::npos) << "a block was sent after ESC";
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
        ASSERT_TRUE(run.finish()) << run.failure();
    }
}

// Each time-out counts from its request: the time from the target's receiving the request to
// the writer's showing the code.
class TimeOuts : public ::testing::TestWithParam<Deliverable> {};

TEST_P(TimeOuts, RunOutAfterTheirTicks)
{
    const std::string deliverable = GetParam().name;
    constexpr int kTicks = 400;
    struct Case {
        const char* setting;
        const char* line;
        const char* silent;  // the request the target leaves unanswered
        int item;
        const char* request;  // in the frame log
        int code;
    };
    const Case cases[] = {
        {"SECTTIME", "52:400", "sect", 4, "rx 82 03", 32},
        {"CLRTIME", "53:400", "erase", 4, "\nrx 85", 33},
        {"ENDTIME", "51:400", "end", 4, "\nrx 84 ", 19},
        {"CHKTIME", "54:400", "fchk", 7, "\nrx 86", 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WriterRun run({deliverable, with(kTable, {c.line}), {"--silent", c.silent}});
        run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, std::string(0x800, '\x22')));
        ASSERT_TRUE(run.start()) << run.failure();
        ASSERT_TRUE(run.write_mode()) << run.failure();
        const auto from = run.begin_item(c.item);
        ASSERT_TRUE(from) << run.failure();
        ASSERT_TRUE(run.wait_log(c.request)) << run.target_log();
        const auto requested = Clock::now();
        ASSERT_TRUE(run.session().wait_for(message_fixed_part(deliverable, c.code), 10s, *from)) << run.failure();
        const double after = seconds_since(requested);
        std::printf("%s %d: code %d %.3f s after the request (%.3f s expected)\n", c.setting, kTicks, c.code, after,
                    kTicks * kTick);
        EXPECT_GT(after, kTicks * kTick - 0.1);
        EXPECT_LT(after, kTicks * kTick + 0.5);
        ASSERT_TRUE(run.outcome(*from)) << run.failure();
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
        ASSERT_TRUE(run.finish()) << run.failure();
    }
}

const std::vector<Deliverable> kLineDrivers = deliverables({"fwriter13", "fwriterk"});
const auto kName = [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(LineDrivers, EraseCompletion, ::testing::ValuesIn(kLineDrivers), kName);
INSTANTIATE_TEST_SUITE_P(LineDrivers, TimeOuts, ::testing::ValuesIn(kLineDrivers), kName);

}  // namespace
