// The pace of a real line: a character's time, how far the transmitter may run ahead, and when a
// busy transmitter takes bytes again.
#include <gtest/gtest.h>

#include "line_pacer.h"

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
    // The rate the device really runs, when it differs from the one asked.
    EXPECT_EQ(LinePacer::character_ns(line(9, 8, 'N', 2), 12000), 10 * 1000000000LL / 12000);
}

// A stream of bytes is taken as fast as the line sends them, after a FIFO's worth and the margin
// at once; a busy transmitter takes a whole FIFO's worth again once only the margin (0.3 ms of
// line, at least one character) is left.
TEST(LinePacer, TransmitterRunsAFifoAndTheMarginAheadAndResumesAFifoAtATime)
{
    struct {
        LineSettings settings;
        int64_t left;  // characters still on the line when the transmitter takes again
    } cases[] = {
        {line(1, 8, 'E', 2), 4},   // 115200 8E1: 95.5 us a character
        {line(3, 8, 'E', 2), 2},   // 38400 8E1: 286 us
        {line(12, 8, 'E', 2), 1},  // 9600 8E1: a character is longer than the margin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.describe());
        LinePacer pacer;
        pacer.set_line(c.settings, c.settings.bits_per_second());
        const int64_t ch = LinePacer::character_ns(c.settings);
        const int64_t ahead = LinePacer::kFifoChars + c.left;
        int64_t now = 1000000000;
        int taken = 0;
        while (pacer.has_room(now)) {
            pacer.take(now);
            ++taken;
        }
        EXPECT_EQ(taken, ahead);
        EXPECT_EQ(pacer.line_free_at(), now + ahead * ch);
        for (int batch = 0; batch < 3; ++batch) {
            SCOPED_TRACE(batch);
            EXPECT_EQ(pacer.resume_at(), pacer.line_free_at() - c.left * ch);
            now = pacer.resume_at();
            for (int64_t i = 0; i < LinePacer::kFifoChars; ++i) {
                EXPECT_TRUE(pacer.has_room(now)) << i;
                pacer.take(now);
            }
            EXPECT_FALSE(pacer.has_room(now));
        }
        now += 100 * ch;  // the line has been idle long enough
        EXPECT_TRUE(pacer.has_room(now));
    }
}

TEST(LinePacer, WithoutALineNothingWaits)
{
    LinePacer pacer;
    for (int i = 0; i < 1000; ++i)
        pacer.take(5);
    EXPECT_TRUE(pacer.has_room(5));
    EXPECT_LE(pacer.resume_at(), 5);
}

}  // namespace
