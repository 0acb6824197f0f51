#pragma once
// A lock for the short sections on the path of every byte sent (the UART's registers, the host
// binding's transmit queue): it spins rather than sleeps, and yields the processor when the
// holder is not running. A holder updates state, takes another such lock or the machine's
// interrupt lock, or at most wakes a thread (one eventfd write); it never waits for a device, and
// writes a file only when nobody else can want the lock any more (the binding's last trace line
// at its close), so a waiter spins for microseconds at most. Each user says what its lock guards.
#include <atomic>
#include <thread>

class SpinLock {
public:
    void lock()
    {
        int spins = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins > 100) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
