#include "platform/transmit_queue.h"

bool TransmitQueue::push(uint8_t byte)
{
    const uint64_t end = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    head_seen_.store(head, std::memory_order_relaxed);
    if (!accepting_.load(std::memory_order_relaxed) || end - head >= kCapacity)
        return false;
    publish(end, byte);
    return true;
}

void TransmitQueue::wake_consumer()
{
    // Taking the lock orders the wake-up after a sleeper's check of its condition.
    { std::lock_guard lk(sleep_mu_); }
    sleep_cv_.notify_all();
}
