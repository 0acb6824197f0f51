// A timer_stop before any timer_start (a block transfer that ends before its timer ran) must
// leave the machine as it was: this program's only test, so nothing has started the timer.
#include <gtest/gtest.h>

#include "line/rsintv.h"
#include "platform/machine.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(TimerStopFirst, IsHarmless)
{
    ASSERT_EQ(old_08.load(), nullptr);
    const isr_t bios = getvect(0x08);
    ASSERT_NE(bios, nullptr);
    timer_stop();
    EXPECT_EQ(getvect(0x08), bios);
    EXPECT_EQ(machine_pit_reload(), 65536u);
    const uint32_t tod = bios_time_of_day();
    EXPECT_TRUE(fwtest::wait_until([&] { return bios_time_of_day() != tod; }, 2s));
}

}  // namespace
