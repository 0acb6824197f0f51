// The pace of a real line: a character's time, and how far the transmitter may run ahead.
#include <gtest/gtest.h>

#include "platform/line_pacer.h"

namespace {

LineSettings line(uint32_t divisor, int data_bits, char parity, int stop_half_bits)
{
    LineSettings s;
    s.divisor = divisor;
    s.data_bits = data_bits;
    s.parity = parity;
    s.stop_half_bits = stop_half_bits;
    return s;
}

TEST(LinePacer, CharacterTimeCountsStartDataParityAndStopBits)
{
    struct {
        LineSettings settings;
        int64_t ns;
    } cases[] = {
        {line(12, 8, 'E', 2), 11 * 1000000000LL / 9600},   // 9600 8E1: 11 bits
        {line(12, 8, 'N', 2), 10 * 1000000000LL / 9600},   // 9600 8N1
        {line(1, 7, 'O', 4), 11 * 1000000000LL / 115200},  // 115200 7O2
        {line(1536, 5, 'N', 3), 7500000000LL / 75},        // 75 5N1.5: 7.5 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.describe());
        EXPECT_EQ(LinePacer::character_ns(c.settings), c.ns);
    }
}

// A stream of bytes is taken as fast as the line sends them, after a FIFO's worth at once; a
// pause lets the line catch up and the next burst is taken at once again.
TEST(LinePacer, TransmitterRunsAtMostAFifoAheadOfTheLine)
{
    LinePacer pacer;
    const LineSettings s = line(12, 8, 'E', 2);
    pacer.set_line(s);
    const int64_t c = LinePacer::character_ns(s);
    int64_t now = 1000000000;
    int taken = 0;
    while (pacer.has_room(now)) {
        pacer.take(now);
        ++taken;
    }
    EXPECT_EQ(taken, LinePacer::kCharsAhead);
    EXPECT_FALSE(pacer.has_room_for_two(now));
    EXPECT_EQ(pacer.room_at(), now + c);  // the first character has left the line by then
    now = pacer.room_at();
    EXPECT_TRUE(pacer.has_room(now));
    pacer.take(now);
    EXPECT_FALSE(pacer.has_room(now));
    now += 100 * c;  // the line has been idle long enough
    EXPECT_TRUE(pacer.has_room_for_two(now));
}

TEST(LinePacer, WithoutALineNothingWaits)
{
    LinePacer pacer;
    for (int i = 0; i < 1000; ++i)
        pacer.take(5);
    EXPECT_TRUE(pacer.has_room_for_two(5));
}

}  // namespace
