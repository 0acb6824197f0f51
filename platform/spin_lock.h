#pragma once
// A lock held for a few instructions at a time, on a path taken for every byte sent: it spins
// rather than sleeps, and yields the processor when the holder is not running.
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
