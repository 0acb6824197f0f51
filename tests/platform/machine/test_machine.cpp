// Interrupt delivery: handlers on the machine's interrupt thread, one at a time, never while the
// main flow holds interrupts off, nothing through a masked line; the BIOS stand-in on 08h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/machine.h"
#include "platform/ports.h"
#include "support/wait.h"

#include "machine_devices.h"

namespace {

using namespace std::chrono_literals;
using fwtest::wait_until;

constexpr int kIrq = 5;
constexpr int kVector = 0x08 + kIrq;

std::atomic<int> handled{0};
std::atomic<int> active{0};
std::atomic<int> most_active{0};
std::atomic<bool> ran_on_main{false};
std::thread::id main_thread;

void note_entry()
{
    const int now = active.fetch_add(1) + 1;
    int seen = most_active.load();
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
    if (std::this_thread::get_id() == main_thread)
        ran_on_main = true;
}

void irq5_handler()
{
    note_entry();
    std::this_thread::sleep_for(50us);
    handled.fetch_add(1);
    active.fetch_sub(1);
    outp(0x20, 0x20);
}

std::atomic<int> ticks{0};
void tick_handler()
{
    note_entry();
    ticks.fetch_add(1);
    active.fetch_sub(1);
    outp(0x20, 0x20);
}

void pulse_irq5()
{
    machine_irq_level(kIrq, true);
    machine_irq_level(kIrq, false);
}

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_thread = std::this_thread::get_id();
        handled = 0;
        setvect(kVector, irq5_handler);
        outp(0x21, inp(0x21) & ~(1 << kIrq));
    }
    void TearDown() override
    {
        outp(0x21, inp(0x21) | (1 << kIrq));
        setvect(kVector, nullptr);
    }
};

TEST_F(Machine, HandlerRunsOnTheInterruptThread)
{
    pulse_irq5();
    ASSERT_TRUE(wait_until([] { return handled.load() == 1; }, 2s));
    EXPECT_FALSE(ran_on_main.load());
}

TEST_F(Machine, DisabledInterruptsWaitForEnable)
{
    disable();
    pulse_irq5();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handled.load(), 0);
    enable();
    ASSERT_TRUE(wait_until([] { return handled.load() == 1; }, 2s));
}

TEST_F(Machine, MaskedLineDeliversNothingUntilUnmasked)
{
    outp(0x21, inp(0x21) | (1 << kIrq));
    pulse_irq5();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handled.load(), 0);
    outp(0x21, inp(0x21) & ~(1 << kIrq));
    ASSERT_TRUE(wait_until([] { return handled.load() == 1; }, 2s));
}

TEST_F(Machine, HandlersNeverRunTogether)
{
    const isr_t bios = getvect(0x08);
    setvect(0x08, tick_handler);
    most_active = 0;
    ticks = 0;
    outp(0x43, 0x36);  // counter 0 at 1193 counts: a tick a millisecond
    outp(0x40, 0xA9);
    outp(0x40, 0x04);
    std::thread raiser([] {
        for (int i = 0; i < 300; ++i) {
            pulse_irq5();
            std::this_thread::sleep_for(200us);
        }
    });
    raiser.join();
    ASSERT_TRUE(wait_until([] { return ticks.load() > 100; }, 5s));
    outp(0x43, 0x36);
    outp(0x40, 0x00);
    outp(0x40, 0x00);
    setvect(0x08, bios);
    EXPECT_GT(handled.load(), 0);
    EXPECT_EQ(most_active.load(), 1);
}

// While the main flow idles it takes the timer's ticks itself, as a halted processor takes the
// interrupt that wakes it: every tick on time, and still never two handlers at once with the
// device interrupts that the interrupt thread runs meanwhile.
TEST_F(Machine, IdleMainFlowTakesTheTicksOnTimeAndOneHandlerAtATime)
{
    const isr_t bios = getvect(0x08);
    setvect(0x08, tick_handler);
    most_active = 0;
    ran_on_main = false;
    outp(0x43, 0x36);  // counter 0 at 1193 counts: a tick a millisecond
    outp(0x40, 0xA9);
    outp(0x40, 0x04);
    ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> raising{true};
    std::thread raiser([&] {
        while (raising) {
            pulse_irq5();
            std::this_thread::sleep_for(300us);
        }
    });
    while (std::chrono::steady_clock::now() - start < 500ms)
        machine_idle(-1);
    const int counted = ticks.load();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    raising = false;
    raiser.join();
    outp(0x43, 0x36);
    outp(0x40, 0x00);
    outp(0x40, 0x00);
    setvect(0x08, bios);
    // 1193 counts of 1.193182 MHz: 1.0002 ms a tick. Ticks are counted from the timer's own
    // time, so none is lost or made up; the last few may still be due when the loop ends.
    EXPECT_LE(counted, elapsed_ms / 1.0002 + 2);
    EXPECT_GE(counted, elapsed_ms * 0.9 - 5);
    EXPECT_TRUE(ran_on_main.load());
    EXPECT_GT(handled.load(), 0);
    EXPECT_EQ(most_active.load(), 1);
}

TEST_F(Machine, SetvectWaitsForTheRunningHandler)
{
    // A handler that is still running when its vector is replaced finishes before setvect returns.
    static std::atomic<bool> inside{false};
    static std::atomic<bool> finished{false};
    setvect(kVector, [] {
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
        outp(0x20, 0x20);
    });
    pulse_irq5();
    ASSERT_TRUE(wait_until([] { return inside.load(); }, 2s));
    setvect(kVector, irq5_handler);
    EXPECT_TRUE(finished.load());
}

TEST(MachineBios, TimeOfDayRunsAtTheNormalRate)
{
    const uint32_t start = bios_time_of_day();
    std::this_thread::sleep_for(1100ms);
    const uint32_t counted = bios_time_of_day() - start;
    EXPECT_GE(counted, 15u);  // 18.2 a second
    EXPECT_LE(counted, 23u);
    EXPECT_EQ(inp(0x06), 0) << "the hold port";
    EXPECT_EQ(inp(0x2F8), 0xFF) << "nothing at COM2";
}

}  // namespace
