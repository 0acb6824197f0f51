#pragma once
// The pace of a real serial line. A UART's transmitter takes a byte only as fast as the line
// sends it. The kernel and a USB adapter buffer far more, so without a pace a stream of requests
// (one per tick at 9600 bit/s is more than the line carries) would pile up seconds of stale bytes
// ahead of the next frame. The pacer lets the transmitter run only a FIFO's worth of characters
// and a short margin ahead of the line.
//
// A busy transmitter takes bytes again when only the margin (about 0.3 ms of line, at least one
// character) is left, and then takes a whole FIFO's worth at once: the sender wakes once per 16
// characters, and the margin covers the time it takes to wake, so the line does not run dry
// meanwhile. At 9600 bit/s the margin is one character, as a 16550's shift register still sends
// one when its FIFO asks for more; at 115200 it is four.
// Times are nanoseconds of the monotonic clock; the pacer reads no clock and takes no lock.
#include <algorithm>
#include <cstdint>

#include "platform/serial_backend.h"

class LinePacer {
public:
    static constexpr int64_t kFifoChars = 16;     // as a 16550's transmit FIFO: taken per wake
    static constexpr int64_t kMarginNs = 300000;  // line left when a busy transmitter takes again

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

    // Whether a byte taken at `now` stays within the characters the transmitter may run ahead:
    // a FIFO's worth beyond the margin.
    bool has_room(int64_t now) const { return now >= room_at(); }
    int64_t room_at() const { return line_free_at_ - (chars_ahead() - 1) * character_ns_; }
    int64_t chars_ahead() const { return kFifoChars + margin(); }
    // When a busy transmitter takes bytes again: once only the margin is left on the line.
    int64_t resume_at() const { return line_free_at_ - margin() * character_ns_; }
    // When the line has sent everything taken.
    int64_t line_free_at() const { return line_free_at_; }

    // Books one byte taken at `now`: it leaves the line one character after the bytes before it.
    void take(int64_t now) { line_free_at_ = std::max(now, line_free_at_) + character_ns_; }

private:
    int64_t margin() const
    {
        if (character_ns_ <= 0)
            return 0;
        return std::clamp<int64_t>((kMarginNs + character_ns_ - 1) / character_ns_, 1, kFifoChars);
    }

    int64_t character_ns_ = 0;
    int64_t line_free_at_ = 0;
};
