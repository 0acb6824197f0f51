#pragma once
// Counter 0 of the PC's 8254 timer as a state machine: counter state, register access, and when
// the next IRQ 0 edge falls due, each computed from a time it is given. It reads no clock and
// runs no thread; the machine's interrupt thread owns the clock and asks it.
//
// The input clock is 1.193182 MHz; a count of N gives one IRQ 0 every N input periods (count 0
// means 65536: the BIOS's 18.2 Hz), the edges counted in whole input periods from the moment the
// count was loaded, so that they do not drift from the clock. Ticks follow the times given, not
// how often the timer is asked: a tick that fell due while nobody asked is handed out late rather
// than lost, also when a new count is loaded meanwhile, up to a bounded backlog, beyond which the
// counter starts afresh. Only the periodic modes are modelled: 2 (rate generator) and 3 (square
// wave, as the BIOS and the program set it), and they differ only in what a read of the counter
// gives; any other mode runs as mode 2. A count takes effect as soon as it is complete. Counters
// 1 and 2 (refresh and speaker) are not connected: writes to them are taken and ignored.
#include <chrono>
#include <cstdint>

class Pit8254 {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr uint32_t kInputHz = 1193182;
    // Ticks handed out late at most (0.2 s at the fast rate); beyond that the counter resyncs.
    static constexpr uint64_t kMaxBacklog = 200;

    explicit Pit8254(Time now) { reset(now); }

    uint8_t read(uint16_t offset, Time now);  // offset 0..3 from port 0x40
    void write(uint16_t offset, uint8_t value, Time now);
    void reset(Time now);  // as after power-on: count 65536, mode 3

    uint32_t counter0_reload() const { return c0_.count == 0 ? 65536u : c0_.count; }
    Time next_tick() const;       // when the next tick not yet taken falls due
    uint64_t take_due(Time now);  // ticks due by `now` and not taken before

private:
    // The read/write access a control word selects for the counter.
    enum class Access : uint8_t { latch_command = 0, low_only = 1, high_only = 2, low_then_high = 3 };
    // Which byte the next access of a low-then-high counter touches.
    enum class NextByte : uint8_t { low, high };

    struct Counter {
        uint8_t mode = 3;
        Access access = Access::low_then_high;
        NextByte write_next = NextByte::low;
        NextByte read_next = NextByte::low;
        uint8_t pending_low = 0;
        uint16_t count = 0;  // as programmed; 0 means 65536
        bool latched = false;
        uint16_t latch = 0;
    };

    uint64_t clocks_since_load(Time now) const;
    uint16_t current_count(Time now) const;
    void load_count(uint16_t count, Time now);

    Counter c0_;
    Time epoch_;            // when the present count was loaded
    uint64_t taken_ = 0;    // ticks of the present count taken since epoch_
    uint64_t carried_ = 0;  // ticks of earlier counts due and not yet taken
};
