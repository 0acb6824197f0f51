#pragma once
// The pace of a real serial line. A UART's transmitter takes a byte only as fast as the line
// sends it: the holding register empties once a character time has passed. The kernel and a
// USB adapter buffer far more, so without this a stream of requests (one per tick at 9600 bit/s
// is more than the line carries) would pile up seconds of stale bytes ahead of the next frame.
// The pacer lets the transmitter run at most a FIFO's worth of characters ahead of the line.
// Times are nanoseconds of the monotonic clock; the pacer itself reads no clock.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/serial_backend.h"

class LinePacer {
public:
    static constexpr int64_t kCharsAhead = 16;  // as a 16550's transmit FIFO

    // Start, data, parity and stop bits of one character at the line's rate.
    static int64_t character_ns(const LineSettings& line)
    {
        const int64_t half_bits = 2 * (1 + line.data_bits + (line.parity == 'N' ? 0 : 1)) + line.stop_half_bits;
        return half_bits * 500000000LL / line.bits_per_second();
    }

    void set_line(const LineSettings& line) { character_ns_.store(character_ns(line), std::memory_order_relaxed); }

    // Whether a byte taken at `now` stays within the characters the transmitter may run ahead.
    bool has_room(int64_t now) const { return now >= room_at(); }
    // Whether after a byte taken at `now` another could be taken at once.
    bool has_room_for_two(int64_t now) const
    {
        return now >= room_at() + character_ns_.load(std::memory_order_relaxed);
    }
    // When the next byte may be taken.
    int64_t room_at() const
    {
        const int64_t c = character_ns_.load(std::memory_order_relaxed);
        return line_free_at_.load(std::memory_order_relaxed) - (kCharsAhead - 1) * c;
    }
    // Books one byte taken at `now`: it leaves the line one character after the bytes before it.
    void take(int64_t now)
    {
        const int64_t c = character_ns_.load(std::memory_order_relaxed);
        line_free_at_.store(std::max(now, line_free_at_.load(std::memory_order_relaxed)) + c,
                            std::memory_order_relaxed);
    }

private:
    std::atomic<int64_t> character_ns_{0};
    std::atomic<int64_t> line_free_at_{0};
};
