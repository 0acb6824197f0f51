/*
 * Models counter 0 by arithmetic on the times that callers pass in. Loading a count sets epoch_
 * and clears taken_; the count read back, the next tick and the ticks due are all worked out from
 * these and the reload value. The control port sets how many bytes a count takes and in what
 * order, for reads and writes alike. take_due moves taken_ on, and until it does next_tick keeps
 * giving the same time.
 */
#include "platform/pit8254.h"

namespace {
constexpr uint16_t kCounter0 = 0, kControl = 3;
constexpr uint8_t kSelectMask = 0xC0, kSelectCounter0 = 0x00;
}  // namespace

void Pit8254::reset(Time now)
{
    c0_ = Counter{};
    load_count(0, now);
}

std::chrono::nanoseconds Pit8254::period() const
{
    return std::chrono::nanoseconds(static_cast<int64_t>(counter0_reload() * 1e9 / kInputHz));
}

uint16_t Pit8254::current_count(Time now) const
{
    const uint32_t reload = counter0_reload();
    const double elapsed = std::chrono::duration<double>(now - epoch_).count();
    const auto clocks = static_cast<uint64_t>(elapsed > 0 ? elapsed * kInputHz : 0);
    // Runs from the reload value down to 1 and wraps; a full 65536 becomes 0 in 16 bits, matching
    // the count as programmed.
    return static_cast<uint16_t>(reload - clocks % reload);
}

void Pit8254::load_count(uint16_t count, Time now)
{
    // A new count restarts the period from now; the next tick comes one full period later.
    c0_.count = count;
    epoch_ = now;
    taken_ = 0;
}

Pit8254::Time Pit8254::next_tick() const
{
    return epoch_ + period() * static_cast<int64_t>(taken_ + 1);
}

uint64_t Pit8254::take_due(Time now)
{
    if (now < epoch_)
        return 0;
    // Whole periods since epoch_: with three elapsed and one already taken, two are due.
    const uint64_t elapsed = static_cast<uint64_t>((now - epoch_) / period());
    uint64_t due = elapsed > taken_ ? elapsed - taken_ : 0;
    if (due > kMaxBacklog) {
        // Held up far too long (a stopped process, a loaded host): start afresh rather than hand
        // out a burst of stale ticks.
        taken_ += due - 1;
        due = 1;
    }
    taken_ += due;
    return due;
}

uint8_t Pit8254::read(uint16_t offset, Time now)
{
    if (offset != kCounter0)
        return 0;  // counters 1 and 2 are not connected; the control port cannot be read
    const uint16_t value = c0_.latched ? c0_.latch : current_count(now);
    switch (c0_.access) {
    case Access::low_only: c0_.latched = false; return value & 0xFF;
    case Access::high_only: c0_.latched = false; return value >> 8;
    default:
        if (c0_.read_next == NextByte::low) {
            c0_.read_next = NextByte::high;
            return value & 0xFF;
        }
        c0_.read_next = NextByte::low;
        // The latch is held until the high byte is read, so both bytes come from one count.
        c0_.latched = false;
        return value >> 8;
    }
}

void Pit8254::write(uint16_t offset, uint8_t value, Time now)
{
    if (offset == kControl) {
        if ((value & kSelectMask) != kSelectCounter0)
            return;
        // 0x36, for example, selects low then high byte, and mode 3.
        const auto access = static_cast<Access>((value >> 4) & 3);
        if (access == Access::latch_command) {
            // A repeated latch command keeps the first held count until it has been read.
            if (!c0_.latched) {
                c0_.latch = current_count(now);
                c0_.latched = true;
                c0_.read_next = NextByte::low;
            }
            return;
        }
        c0_.access = access;
        c0_.mode = (value >> 1) & 7;
        c0_.write_next = NextByte::low;
        c0_.read_next = NextByte::low;
        c0_.latched = false;
        return;
    }
    if (offset != kCounter0)
        return;
    switch (c0_.access) {
    case Access::low_only: load_count(value, now); break;
    case Access::high_only: load_count(static_cast<uint16_t>(value << 8), now); break;
    default:
        if (c0_.write_next == NextByte::low) {
            c0_.pending_low = value;
            c0_.write_next = NextByte::high;
        } else {
            c0_.write_next = NextByte::low;
            // Only the high byte loads the count, so the old period runs until then: 0x34 then
            // 0x12 gives 0x1234.
            load_count(static_cast<uint16_t>(value << 8 | c0_.pending_low), now);
        }
        break;
    }
}
