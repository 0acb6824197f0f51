#pragma once
// The pace of a real serial line. A UART's transmitter takes a byte only as fast as the line
// sends it. The kernel and a USB adapter buffer far more, so without a pace a stream of requests
// (one per tick at 9600 bit/s is more than the line carries) would pile up seconds of stale bytes
// ahead of the next frame. The pacer lets the transmitter run at most a FIFO's worth of
// characters ahead of the line.
//
// A transmitter that has run a FIFO ahead is busy until about a millisecond of line (at least
// one character) is free again, and then takes that much at once: the sender wakes once per
// batch rather than once per character, and the line never runs dry meanwhile.
// Times are nanoseconds of the monotonic clock; the pacer reads no clock and takes no lock.
#include <algorithm>
#include <cstdint>

#include "platform/serial_backend.h"

class LinePacer {
public:
    static constexpr int64_t kCharsAhead = 16;    // as a 16550's transmit FIFO
    static constexpr int64_t kBatchNs = 1000000;  // line time a busy transmitter waits for

    // Start, data, parity and stop bits of one character at `bits_per_second`.
    static int64_t character_ns(const LineSettings& line, uint32_t bits_per_second)
    {
        const int64_t half_bits = 2 * (1 + line.data_bits + (line.parity == 'N' ? 0 : 1)) + line.stop_half_bits;
        return half_bits * 500000000LL / std::max<uint32_t>(bits_per_second, 1);
    }
    static int64_t character_ns(const LineSettings& line) { return character_ns(line, line.bits_per_second()); }

    void set_line(const LineSettings& line, uint32_t bits_per_second)
    {
        character_ns_ = character_ns(line, bits_per_second);
    }
    int64_t character_ns() const { return character_ns_; }

    // Whether a byte taken at `now` stays within the characters the transmitter may run ahead.
    bool has_room(int64_t now) const { return now >= room_at(); }
    int64_t room_at() const { return line_free_at_ - (kCharsAhead - 1) * character_ns_; }
    // When a busy transmitter takes bytes again: once a batch of characters is free.
    int64_t resume_at() const { return line_free_at_ - (kCharsAhead - batch()) * character_ns_; }
    // When the line has sent everything taken.
    int64_t line_free_at() const { return line_free_at_; }

    // Books one byte taken at `now`: it leaves the line one character after the bytes before it.
    void take(int64_t now) { line_free_at_ = std::max(now, line_free_at_) + character_ns_; }

private:
    int64_t batch() const
    {
        return character_ns_ <= 0 ? kCharsAhead : std::clamp<int64_t>(kBatchNs / character_ns_, 1, kCharsAhead);
    }

    int64_t character_ns_ = 0;
    int64_t line_free_at_ = 0;
};
