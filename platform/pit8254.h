#pragma once
// Counter 0 of the PC's 8254 timer, driven by a host thread against the monotonic clock.
//
// The input clock is 1.193182 MHz; a count of N gives one IRQ 0 every N input periods (count 0
// means 65536: the BIOS's 18.2 Hz). The counter's period follows the monotonic clock rather than
// the host thread's wake-ups: a tick that falls due while the thread was held up is delivered
// late rather than lost, up to a bounded backlog, beyond which the counter starts afresh.
// Counters 1 and 2 (refresh and speaker) are not connected: writes to them are taken and ignored.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class Pit8254 {
public:
    static constexpr double kInputHz = 1193182.0;

    // deliver raises IRQ 0 once and returns when the processor has taken it or has let it wait
    // too long; it is called on the timer's own thread.
    explicit Pit8254(void (*deliver)());
    ~Pit8254();
    Pit8254(const Pit8254&) = delete;
    Pit8254& operator=(const Pit8254&) = delete;

    uint8_t read(uint16_t offset);   // offset 0..3 from port 0x40
    void write(uint16_t offset, uint8_t value);

    uint32_t counter0_reload() const;  // 1..65536

    // A processor that idles until the next tick delivers that tick itself, as a halted CPU
    // takes the interrupt that wakes it: the timer's thread stands aside meanwhile. claim_for_idle
    // gives the time to wake (false while the thread is delivering a tick); the claimant
    // then waits and calls deliver_due_and_release, which delivers what fell due on its thread.
    bool claim_for_idle(std::chrono::steady_clock::time_point* next_tick);
    void deliver_due_and_release();
    uint64_t ticks_raised() const;     // IRQ 0 edges delivered since the machine started

private:
    struct Counter {
        uint8_t mode = 3;
        uint8_t access = 3;        // 1 low byte only, 2 high byte only, 3 low then high
        bool write_high_next = false;
        bool read_high_next = false;
        uint8_t pending_low = 0;
        uint16_t count = 0;        // as programmed; 0 means 65536
        bool latched = false;
        uint16_t latch = 0;
    };

    std::chrono::nanoseconds period_locked() const;
    uint16_t current_count_locked() const;
    void program_locked();
    void run();
    uint64_t due_locked(std::chrono::steady_clock::time_point now);

    void (*deliver_)();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Counter c0_;
    std::chrono::steady_clock::time_point epoch_;
    uint64_t raised_ = 0;          // ticks raised since epoch_
    uint64_t total_raised_ = 0;
    uint64_t generation_ = 0;      // bumped on every reprogramming
    bool stop_ = false;
    bool idle_claimed_ = false;
    bool handed_over_ = false;  // a processor has been delivering the ticks
    bool delivering_ = false;
    std::thread thread_;
};
