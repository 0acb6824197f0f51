#include "platform/pit8254.h"

#include <algorithm>

namespace {
constexpr uint8_t kSelectCounter0 = 0x00;
constexpr uint64_t kMaxBacklog = 200;  // ticks delivered late at most (0.2 s at the fast rate), then it resyncs
constexpr auto kHandoverCheck = std::chrono::milliseconds(20);
// An idle processor wakes for the next tick. (Waking for every second one would halve the
// wake-ups but stretch a request period of an odd number of ticks by one.)
constexpr int64_t kIdleTicks = 1;
}  // namespace

Pit8254::Pit8254(void (*deliver)()) : deliver_(deliver), epoch_(std::chrono::steady_clock::now())
{
    thread_ = std::thread([this] { run(); });
}

Pit8254::~Pit8254()
{
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

uint32_t Pit8254::counter0_reload() const
{
    std::lock_guard lk(mu_);
    return c0_.count == 0 ? 65536u : c0_.count;
}

uint64_t Pit8254::ticks_raised() const
{
    std::lock_guard lk(mu_);
    return total_raised_;
}

std::chrono::nanoseconds Pit8254::period_locked() const
{
    const double counts = c0_.count == 0 ? 65536.0 : c0_.count;
    return std::chrono::nanoseconds(static_cast<int64_t>(counts * 1e9 / kInputHz));
}

uint16_t Pit8254::current_count_locked() const
{
    const uint32_t reload = c0_.count == 0 ? 65536u : c0_.count;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    const auto clocks = static_cast<uint64_t>(elapsed * kInputHz);
    return static_cast<uint16_t>(reload - clocks % reload);
}

void Pit8254::program_locked()
{
    // A new count restarts the period from now; the next tick comes one full period later.
    epoch_ = std::chrono::steady_clock::now();
    raised_ = 0;
    ++generation_;
    cv_.notify_all();
}

uint8_t Pit8254::read(uint16_t offset)
{
    std::lock_guard lk(mu_);
    if (offset != 0)
        return 0;  // counters 1 and 2 are not connected; the control port cannot be read
    const uint16_t value = c0_.latched ? c0_.latch : current_count_locked();
    uint8_t byte;
    switch (c0_.access) {
    case 1:
        byte = value & 0xFF;
        c0_.latched = false;
        break;
    case 2:
        byte = value >> 8;
        c0_.latched = false;
        break;
    default:
        byte = c0_.read_high_next ? value >> 8 : value & 0xFF;
        if (c0_.read_high_next)
            c0_.latched = false;
        c0_.read_high_next = !c0_.read_high_next;
        break;
    }
    return byte;
}

void Pit8254::write(uint16_t offset, uint8_t value)
{
    std::lock_guard lk(mu_);
    if (offset == 3) {
        if ((value & 0xC0) != kSelectCounter0)
            return;
        const uint8_t access = (value >> 4) & 3;
        if (access == 0) {  // counter latch command
            if (!c0_.latched) {
                c0_.latch = current_count_locked();
                c0_.latched = true;
                c0_.read_high_next = false;
            }
            return;
        }
        c0_.access = access;
        c0_.mode = (value >> 1) & 7;
        c0_.write_high_next = false;
        c0_.read_high_next = false;
        c0_.latched = false;
        return;
    }
    if (offset != 0)
        return;
    switch (c0_.access) {
    case 1:
        c0_.count = value;
        program_locked();
        break;
    case 2:
        c0_.count = static_cast<uint16_t>(value << 8);
        program_locked();
        break;
    default:
        if (!c0_.write_high_next) {
            c0_.pending_low = value;
            c0_.write_high_next = true;
        } else {
            c0_.count = static_cast<uint16_t>(value << 8 | c0_.pending_low);
            c0_.write_high_next = false;
            program_locked();
        }
        break;
    }
}

uint64_t Pit8254::due_locked(std::chrono::steady_clock::time_point now)
{
    if (now < epoch_)
        return 0;
    const auto period = period_locked();
    uint64_t due = static_cast<uint64_t>((now - epoch_) / period);
    due = due > raised_ ? due - raised_ : 0;
    if (due > kMaxBacklog) {
        // Held up far too long (a stopped process, a loaded host): start afresh rather than
        // deliver a burst of stale ticks.
        raised_ += due - 1;
        due = 1;
    }
    return due;
}

bool Pit8254::claim_for_idle(std::chrono::steady_clock::time_point* next_tick)
{
    std::lock_guard lk(mu_);
    if (delivering_ || idle_claimed_)
        return false;
    idle_claimed_ = true;
    handed_over_ = true;
    *next_tick = epoch_ + period_locked() * static_cast<int64_t>(raised_ + kIdleTicks);
    return true;
}

void Pit8254::deliver_due_and_release()
{
    std::unique_lock lk(mu_);
    const uint64_t generation = generation_;
    for (uint64_t due = due_locked(std::chrono::steady_clock::now()); due > 0 && generation_ == generation; --due) {
        ++raised_;
        ++total_raised_;
        lk.unlock();
        deliver_();
        lk.lock();
    }
    idle_claimed_ = false;  // the timer's thread is not woken for this: it looks in by itself
}

void Pit8254::run()
{
    std::unique_lock lk(mu_);
    while (!stop_) {
        const uint64_t generation = generation_;
        auto wake = epoch_ + period_locked() * static_cast<int64_t>(raised_ + 1);
        // While a processor idles through the ticks and delivers them, this thread only looks in
        // now and then, for the moment the processor stops idling.
        if (handed_over_)
            wake = std::max(wake, std::chrono::steady_clock::now() + kHandoverCheck);
        cv_.wait_until(lk, wake, [&] { return stop_ || generation_ != generation; });
        if (stop_ || generation_ != generation || idle_claimed_)
            continue;
        uint64_t due = due_locked(std::chrono::steady_clock::now());
        if (due == 0)
            continue;
        handed_over_ = false;
        delivering_ = true;
        for (; due > 0 && !stop_ && generation_ == generation; --due) {
            ++raised_;
            ++total_raised_;
            lk.unlock();
            deliver_();
            lk.lock();
        }
        delivering_ = false;
    }
}
