#include "pit8254.h"

namespace {
constexpr uint16_t kCounter0 = 0, kControl = 3;
constexpr uint8_t kSelectMask = 0xC0, kSelectCounter0 = 0x00;
constexpr uint8_t kSquareWave = 3;
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Input periods within `ns` nanoseconds, whole ones, and the first time by which `clocks` of them
// have passed; seconds and the rest apart, so that neither product overflows in a long run.
uint64_t clocks_in(uint64_t ns)
{
    return ns / kNanosecondsPerSecond * Pit8254::kInputHz +
           ns % kNanosecondsPerSecond * Pit8254::kInputHz / kNanosecondsPerSecond;
}

uint64_t nanoseconds_for(uint64_t clocks)
{
    const uint64_t rest = clocks % Pit8254::kInputHz;
    return clocks / Pit8254::kInputHz * kNanosecondsPerSecond +
           (rest * kNanosecondsPerSecond + Pit8254::kInputHz - 1) / Pit8254::kInputHz;
}
}  // namespace

void Pit8254::reset(Time now)
{
    c0_ = Counter{};
    epoch_ = now;
    taken_ = 0;
    carried_ = 0;
}

uint64_t Pit8254::clocks_since_load(Time now) const
{
    if (now <= epoch_)
        return 0;
    return clocks_in(static_cast<uint64_t>(std::chrono::nanoseconds(now - epoch_).count()));
}

uint16_t Pit8254::current_count(Time now) const
{
    const uint32_t reload = counter0_reload();
    const auto clocks = static_cast<uint32_t>(clocks_since_load(now) % reload);
    if (c0_.mode != kSquareWave)
        return static_cast<uint16_t>(reload - clocks);  // down by one: reload, ..., 1
    // The square wave counts down by two and reloads at each half period. An even count does so
    // from the count itself; an odd one shows the count for one clock, then goes down by two from
    // one below it while the output is high, (N + 1) / 2 clocks, and from three below it while it
    // is low, (N - 1) / 2 clocks.
    if (reload % 2 == 0)
        return static_cast<uint16_t>(reload - 2 * (clocks % (reload / 2)));
    const uint32_t high_half = (reload + 1) / 2;
    if (clocks < high_half)
        return static_cast<uint16_t>(clocks == 0 ? reload : reload + 1 - 2 * clocks);
    const uint32_t into_low = clocks - high_half;
    return static_cast<uint16_t>(into_low == 0 ? reload : reload - 1 - 2 * into_low);
}

void Pit8254::load_count(uint16_t count, Time now)
{
    // The ticks the old count made and nobody took yet are still owed; the new count restarts the
    // period from now, and its first tick comes one full period later.
    const uint64_t owed = take_due(now);
    c0_.count = count;
    epoch_ = now;
    taken_ = 0;
    carried_ = owed;
}

Pit8254::Time Pit8254::next_tick() const
{
    if (carried_ > 0)
        return epoch_;  // due by the time the present count was loaded
    return epoch_ + std::chrono::nanoseconds(nanoseconds_for((taken_ + 1) * counter0_reload()));
}

uint64_t Pit8254::take_due(Time now)
{
    const uint64_t elapsed = clocks_since_load(now) / counter0_reload();
    uint64_t due = carried_ + (elapsed > taken_ ? elapsed - taken_ : 0);
    carried_ = 0;
    if (elapsed > taken_)
        taken_ = elapsed;
    if (due > kMaxBacklog) {
        // Held up far too long (a stopped process, a loaded host): start afresh rather than hand
        // out a burst of stale ticks.
        due = 1;
    }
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
        c0_.latched = false;
        return value >> 8;
    }
}

void Pit8254::write(uint16_t offset, uint8_t value, Time now)
{
    if (offset == kControl) {
        if ((value & kSelectMask) != kSelectCounter0)
            return;
        const auto access = static_cast<Access>((value >> 4) & 3);
        if (access == Access::latch_command) {
            if (!c0_.latched) {
                c0_.latch = current_count(now);
                c0_.latched = true;
                c0_.read_next = NextByte::low;
            }
            return;
        }
        c0_.access = access;
        const uint8_t mode = (value >> 1) & 7;
        c0_.mode = mode > 5 ? mode - 4 : mode;  // 6 and 7 are other names of 2 and 3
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
            load_count(static_cast<uint16_t>(value << 8 | c0_.pending_low), now);
        }
        break;
    }
}
