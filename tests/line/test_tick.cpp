// The fast tick against the monotonic clock, its chaining to the previous handler, and the
// write-mode request sent from the tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "line/line_open.h"
#include "line/rsintv.h"
#include "line/tick_requests.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fwtest::PtyPeer;

std::atomic<uint32_t> chained{0};

// Stands in for the BIOS on vector 08h: counts and acknowledges.
void counting_previous_handler()
{
    chained.fetch_add(1);
    outp(0x20, 0x20);
}

TEST(Tick, FastDivisorGives971TicksPerSecond)
{
    timer_start();
    EXPECT_EQ(machine_pit_reload(), 1229u);
    cnt30sec = 0;
    cnt30sec2 = 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    disable();
    const uint32_t ticks = cnt30sec.load();
    const uint32_t ticks2 = cnt30sec2.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    enable();
    timer_stop();
    EXPECT_EQ(machine_pit_reload(), 65536u);
    const double expected = seconds * 1193182.0 / 1229.0;
    EXPECT_NEAR(ticks, expected, expected * 0.01);
    EXPECT_EQ(ticks, ticks2);
}

// After the main flow has idled (the timer at its normal 18.2 Hz), the fast tick starts at once
// and keeps its pace: no late start followed by a burst.
TEST(Tick, FirstTicksAfterAnIdleComeAtThePace)
{
    std::this_thread::sleep_for(300ms);
    cnt30sec = 0;
    const auto start = std::chrono::steady_clock::now();
    timer_start();
    std::vector<std::chrono::steady_clock::time_point> seen;
    uint32_t last = 0;
    while (seen.size() < 10 && std::chrono::steady_clock::now() - start < 2s) {
        const uint32_t now = cnt30sec.load();
        if (now != last) {
            last = now;
            seen.push_back(std::chrono::steady_clock::now());
        }
    }
    timer_stop();
    ASSERT_EQ(seen.size(), 10u);
    // 1.03 ms a tick; generous bounds for a loaded machine, far below the 20 ms of a late start.
    EXPECT_LT(seen.front() - start, 10ms);
    EXPECT_GT(seen.back() - seen.front(), 3ms) << "the ticks came in a burst";
}

TEST(Tick, CountersStandStillWhileStoppedAndCarryOver)
{
    timer_start();
    ASSERT_TRUE(fwtest::wait_until([] { return cnt30sec.load() >= 20; }, 5s));
    timer_stop();
    const uint32_t left = cnt30sec.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cnt30sec.load(), left);
    // timer_start does not clear them.
    timer_start();
    ASSERT_TRUE(fwtest::wait_until([&] { return cnt30sec.load() > left; }, 5s));
    timer_stop();
}

TEST(Tick, EveryFiftyThirdTickGoesToThePreviousHandler)
{
    const isr_t bios = getvect(0x08);
    setvect(0x08, counting_previous_handler);
    chained = 0;
    cnt30sec = 0;
    timer_start();
    ASSERT_TRUE(fwtest::wait_until([] { return cnt30sec.load() >= 53 * 20; }, 10s));
    disable();
    const uint32_t ticks = cnt30sec.load();
    const uint32_t calls = chained.load();
    enable();
    timer_stop();
    setvect(0x08, bios);
    // The phase of the chain count carries over from earlier runs: at most one call early.
    EXPECT_GE(calls, ticks / 53);
    EXPECT_LE(calls, ticks / 53 + 1);
    // The time of day keeps running on the normal tick afterwards.
    const uint32_t tod = bios_time_of_day();
    ASSERT_TRUE(fwtest::wait_until([&] { return bios_time_of_day() != tod; }, 2s));
}

TEST(Tick, LoopWatchingOnlyTheCounterEnds)
{
    cnt30sec = 0;
    timer_start();
    const uint32_t wait_ticks = 500;
    const auto start = std::chrono::steady_clock::now();
    while (cnt30sec.load() < wait_ticks) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timer_stop();
    EXPECT_GT(seconds, 0.4);
    EXPECT_LT(seconds, 2.0);
}

TEST(Tick, WithDefZeroTheTickSendsTheRequestOnEveryTick)
{
    PtyPeer peer{PtyPeer::com1};
    BAUDRATE = 115200;
    PARITY = 0;
    STOPBIT = 1;
    BITLENGTH = 3;
    linetest::open_line();
    linetest::expect_a_request_on_every_tick(peer);
    linetest::close_line();
}

}  // namespace
