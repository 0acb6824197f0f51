// Counter 0 of the 8254 on times it is given: the ticks it hands out, when the next one falls
// due, and what a read of the counter gives, case by case from power-on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pit8254.h"

namespace {

using Time = Pit8254::Time;
using std::chrono::nanoseconds;

// Microseconds taken by n periods of the timer's input clock.
constexpr double clocks(double n)
{
    // The factor 1e6 turns seconds into microseconds: 1229 periods at about 1.193 MHz come to some
    // 1030.0 us.
    return n * 1e6 / Pit8254::kInputHz;
}

constexpr double kFastTickUs = clocks(1229);
// 65536 is the longest period, which the counter has when a count of 0 is loaded and also at
// power-on: about 54925.4 us.
constexpr double kNormalTickUs = clocks(65536);
// Offsets from port 0x40, so the control word goes to 0x43.
constexpr uint16_t kCounter0 = 0, kCounter1 = 1, kCounter2 = 2, kControl = 3;

// One thing done to the timer at a time given in microseconds after power-on, and what it must
// give back.
struct Step {
    // Picks which of the fields below run() uses; the helper functions leave the others at their
    // defaults.
    enum Kind { write, read, take, take_near_next_tick, next_tick, reload } kind;
    double at_us = 0;            // write, read, take; next_tick: when the tick is due
    uint16_t offset = 0;         // write, read: the port, from 0x40
    uint8_t byte = 0;            // write: the byte written; read: the byte it must read
    uint64_t ticks = 0;          // take, take_near_next_tick: the ticks handed out
    // Signed, so that -1 ns can ask for the ticks just before one falls due.
    nanoseconds from_next{0};    // take_near_next_tick: how far from the time next_tick names
    // Wider than 16 bits because a loaded count of 0 is reported as 65536.
    uint32_t reload_counts = 0;  // reload
};

Step control(double at_us, uint8_t word)
{
    // The top two bits of the word choose the counter, so this also sets up counters 1 and 2: 0x74
    // is for counter 1 and 0xB6 for counter 2. With 0x00 it latches counter 0's present count
    // instead of starting a load.
    return {.kind = Step::write, .at_us = at_us, .offset = kControl, .byte = word};
}
Step count_byte(double at_us, uint8_t byte)
{
    return {.kind = Step::write, .at_us = at_us, .offset = kCounter0, .byte = byte};
}
Step write_port(double at_us, uint16_t offset, uint8_t byte)
{
    return {.kind = Step::write, .at_us = at_us, .offset = offset, .byte = byte};
}
Step reads(double at_us, uint16_t offset, uint8_t byte)
{
    return {.kind = Step::read, .at_us = at_us, .offset = offset, .byte = byte};
}
// The count as two reads of counter 0, low byte first.
std::vector<Step> reads_count(double at_us, uint16_t count)
{
    // 1129 is 0x0469, so the reads must give 0x69 and then 0x04. Both happen at one time, so even
    // without a latch the count cannot move on between them.
    return {reads(at_us, kCounter0, count & 0xFF), reads(at_us, kCounter0, count >> 8)};
}
Step takes(double at_us, uint64_t ticks)
{
    // Taking uses ticks up: a second take at the same time must give 0.
    return {.kind = Step::take, .at_us = at_us, .ticks = ticks};
}
Step takes_near_next_tick(nanoseconds from_next, uint64_t ticks)
{
    // No at_us here: the time is known only when the step runs, from what next_tick() says then.
    return {.kind = Step::take_near_next_tick, .ticks = ticks, .from_next = from_next};
}
Step next_tick_at(double at_us)
{
    return {.kind = Step::next_tick, .at_us = at_us};
}
Step reload_is(uint32_t counts)
{
    return {.kind = Step::reload, .reload_counts = counts};
}

// Counter 0 loaded with `count` at `at_us`, as timer_start (count 1229) and timer_stop (0) do it.
std::vector<Step> program(double at_us, uint8_t control_word, uint16_t count)
{
    // 1229 is 0x04CD: 0xCD goes first, then 0x04, and with the access bits of 0x36 the new count
    // takes effect only at that second byte. All three writes carry one time, so the new period is
    // measured from at_us itself.
    return {control(at_us, control_word), count_byte(at_us, count & 0xFF), count_byte(at_us, count >> 8)};
}

std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The next tick is checked to a twentieth of a microsecond: 1229 counts are 1.0300 ms.
constexpr double kTickToleranceUs = 0.05;

void run(const Case& c)
{
    // Power-on is 1 s on the clock, not 0; steps give their times relative to it.
    const Time power_on{nanoseconds(1'000'000'000)};
    // Rounds to the nearest nanosecond: half a clock, clocks(0.5), becomes 419 ns.
    const auto at = [&](double us) { return power_on + nanoseconds(std::llround(us * 1000)); };
    Pit8254 pit{power_on};
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.at_us << " us");
        switch (s.kind) {
        case Step::write: pit.write(s.offset, s.byte, at(s.at_us)); break;
        case Step::read: EXPECT_EQ(pit.read(s.offset, at(s.at_us)), s.byte); break;
        case Step::take: EXPECT_EQ(pit.take_due(at(s.at_us)), s.ticks); break;
        // next_tick() is asked anew for each step. In the case that uses this, the take at 0 ns
        // moves it on by one period, so the following take at -1 ns gives 0 again.
        case Step::take_near_next_tick: EXPECT_EQ(pit.take_due(pit.next_tick() + s.from_next), s.ticks); break;
        case Step::next_tick: {
            const double due_us = std::chrono::duration<double, std::micro>(pit.next_tick() - power_on).count();
            // One clock is about 0.84 us, so a due time off by a single count fails this
            // tolerance.
            EXPECT_NEAR(due_us, s.at_us, kTickToleranceUs);
            break;
        }
        case Step::reload: EXPECT_EQ(pit.counter0_reload(), s.reload_counts); break;
        }
    }
}

TEST(Pit8254, TicksNextTickAndReadBackCaseByCase)
{
    // After backlog + 0.5 periods exactly this many ticks are due and all are handed out. After
    // backlog + 1.5 one more is due, which passes the limit, and the take gives just 1; the next
    // tick stays in phase at backlog + 2 periods, not one period after the take.
    const uint64_t backlog = Pit8254::kMaxBacklog;
    // Counts are read half a clock past a whole one, so rounding cannot push a read over an edge.
    // In mode 2 at clock 100.5, 100 clocks have passed: 1229 - 100 = 1129. In mode 3 the odd count
    // loses 1 on the first clock and 2 on each later one: 1229 - 1 - 2 * 99 = 1030. Its low half
    // starts at clock 615 with 1229, drops by 3 to 1226 at clock 616 and ends at 1226 - 2 * 612 =
    // 2. The even count 1000 gives 1000 - 200 = 800 in either half.
    const Case cases[] = {
        {"power-on: count 0 is 65536, a tick every 54.9254 ms",
         {reload_is(65536), next_tick_at(54925.4), takes(54925.0, 0), takes(54926.0, 1), next_tick_at(109850.8),
          takes(109850.0, 0), takes(109851.5, 1)}},
        {"timer_start's 0x36, 0xCD, 0x04: 1229 counts, 1.0300 ms a tick from the high byte on",
         {control(500, 0x36), count_byte(500, 0xCD), reload_is(65536), next_tick_at(54925.4), count_byte(1000, 0x04),
          reload_is(1229), next_tick_at(1000 + 1030.0), takes(2029.9, 0), takes(2030.1, 1),
          next_tick_at(1000 + 2 * kFastTickUs), takes(1000 + 10.5 * kFastTickUs, 9),
          next_tick_at(1000 + 11 * kFastTickUs)}},
        {"timer_stop's 0x36, 0x00, 0x00: back to 65536 counts",
         steps({program(0, 0x36, 1229),
                {takes(3000, 2)},
                program(3000, 0x36, 0),
                {reload_is(65536), next_tick_at(3000 + 54925.4), takes(3000 + kNormalTickUs - 1, 0),
                 takes(3000 + kNormalTickUs + 1, 1)}})},
        {"a tick on the very time next_tick names, none a nanosecond before",
         steps({program(0, 0x36, 1229),
                {takes_near_next_tick(nanoseconds(-1), 0), takes_near_next_tick(nanoseconds(0), 1),
                 takes_near_next_tick(nanoseconds(-1), 0), takes_near_next_tick(nanoseconds(0), 1)}})},
        {"ticks not taken are handed out late, all at once",
         steps({program(0, 0x36, 1229), {takes(7.5 * kFastTickUs, 7), takes(7.5 * kFastTickUs, 0)}})},
        {"ticks due under the old count and not yet taken are handed out after a new count",
         steps({program(0, 0x36, 1229),
                program(5.5 * kFastTickUs, 0x36, 0),
                {next_tick_at(5.5 * kFastTickUs), takes(5.5 * kFastTickUs, 5),
                 next_tick_at(5.5 * kFastTickUs + kNormalTickUs), takes(5.5 * kFastTickUs + 10, 0)}})},
        {"a backlog of kMaxBacklog ticks is handed out whole",
         steps({program(0, 0x36, 1229), {takes((backlog + 0.5) * kFastTickUs, backlog)}})},
        {"beyond kMaxBacklog the counter starts afresh: one tick, the next one period on",
         steps({program(0, 0x36, 1229),
                {takes((backlog + 1.5) * kFastTickUs, 1), next_tick_at((backlog + 2) * kFastTickUs),
                 takes((backlog + 1.9) * kFastTickUs, 0), takes((backlog + 2.1) * kFastTickUs, 1)}})},
        {"a million ticks on, the next one is still due on a whole number of counts from the load",
         steps({program(0, 0x36, 1229), {takes((1e6 - 0.5) * kFastTickUs, 1), next_tick_at(1e6 * kFastTickUs)}})},
        {"nothing is due at a time before the count was loaded",
         steps({program(1000, 0x36, 1229), {takes(900, 0), next_tick_at(1000 + kFastTickUs)}})},
        {"a count of low byte only (0x14) or high byte only (0x24) loads from its one byte",
         {control(0, 0x14), count_byte(0, 200), reload_is(200), next_tick_at(clocks(200)), control(1000, 0x24),
          count_byte(1000, 0x04), reload_is(1024), takes(1000, 5), next_tick_at(1000 + clocks(1024))}},
        {"a control word drops the low byte of a count not yet complete",
         {control(0, 0x36), count_byte(0, 0xCD), control(0, 0x36), count_byte(0, 0x00), reload_is(65536),
          count_byte(0, 0x01), reload_is(256)}},
        {"counters 1 and 2 take their control words and counts and change nothing of counter 0",
         {control(0, 0x36), count_byte(0, 0xCD), control(0, 0x74), write_port(0, kCounter1, 0x12),
          write_port(0, kCounter1, 0x00), control(0, 0xB6), write_port(0, kCounter2, 0x34), count_byte(0, 0x04),
          reload_is(1229), reads(0, kCounter1, 0), reads(0, kCounter2, 0), reads(0, kControl, 0)}},
        {"mode 2 (0x34) reads back counting down by one each clock",
         steps({program(0, 0x34, 1229), reads_count(clocks(100.5), 1129), reads_count(clocks(1228.5), 1),
                reads_count(clocks(1229 + 5.5), 1224)})},
        {"modes 6 and 7 (0x3C, 0x3E) are modes 2 and 3",
         steps({program(0, 0x3C, 1229), reads_count(clocks(100.5), 1129), program(clocks(200), 0x3E, 1229),
                reads_count(clocks(200 + 100.5), 1030)})},
        {"mode 3 (0x36), odd count: 1229, then down by two from 1228 for the high half of 615 clocks; 1229, then down "
         "by two from 1226 for the low half of 614",
         steps({program(0, 0x36, 1229), reads_count(clocks(0.5), 1229), reads_count(clocks(1.5), 1228),
                reads_count(clocks(100.5), 1030), reads_count(clocks(614.5), 2), reads_count(clocks(615.5), 1229),
                reads_count(clocks(616.5), 1226), reads_count(clocks(1228.5), 2),
                reads_count(clocks(1229 + 100.5), 1030)})},
        {"mode 3, even count: down by two from the count, reloading twice a period",
         steps({program(0, 0x36, 1000),
                reads_count(clocks(100.5), 800),
                reads_count(clocks(499.5), 2),
                reads_count(clocks(500 + 100.5), 800),
                {next_tick_at(clocks(1000))}})},
        {"mode 3 at power-on: 65536 counts read as 0, then down by two",
         steps({reads_count(clocks(0.5), 0), reads_count(clocks(100.5), 65336)})},
        {"a latched count stays until both bytes are read; a second latch before that is ignored",
         steps({program(0, 0x34, 1229),
                {control(clocks(100.5), 0x00), control(clocks(300.5), 0x00)},
                reads_count(clocks(600.5), 1129),
                reads_count(clocks(700.5), 529)})},
        {"low-byte-only access reads one byte: the live count, or the latch and then the live count",
         {control(0, 0x14), count_byte(0, 200), reads(clocks(50.5), kCounter0, 150), control(clocks(60.5), 0x00),
          reads(clocks(90.5), kCounter0, 140), reads(clocks(90.5), kCounter0, 110)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own timer in run(), so the order of cases does not matter, while the
        // steps inside one build on each other. A failed check is reported and the remaining steps
        // still run.
        run(c);
    }
}

}  // namespace
