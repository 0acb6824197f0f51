#pragma once
// The host side's transmit queue: the UART puts bytes in one at a time, at the pace of the
// program's send loop; the host writer thread takes them out in large pieces. One producer, one
// consumer, no lock between them; head and tail count bytes since the start.
//
// The producer's push is the hot path of every send and is inline. The consumer may sleep when
// the queue is empty; the hand-over of "bytes are there" against "the consumer sleeps" is the
// classic store-then-load pattern on both sides, which needs a full barrier on both. The producer
// runs millions of times a second and the consumer goes to sleep a few thousand times, so the
// consumer pays for both (see asymmetric_fence.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/asymmetric_fence.h"

class TransmitQueue {
public:
    static constexpr size_t kCapacity = 65536;

    TransmitQueue() { asymmetric_fence_init(); }

    // Producer. Queues the byte only when room for another remains afterwards, and only while the
    // queue accepts bytes; returns whether it queued it.
    bool push_leaving_room(uint8_t byte)
    {
        const uint64_t end = tail_.load(std::memory_order_relaxed);
        if (!accepting_.load(std::memory_order_relaxed))
            return false;
        if (end + 1 - head_seen_.load(std::memory_order_relaxed) >= kCapacity) {
            // Seems full: only now look at the consumer's counter again.
            const uint64_t head = head_.load(std::memory_order_acquire);
            head_seen_.store(head, std::memory_order_relaxed);
            if (end + 1 - head >= kCapacity)
                return false;
        }
        publish(end, byte);
        return true;
    }

    // Producer: queues the byte whatever room remains after it; false when the queue is full
    // or does not accept bytes.
    bool push(uint8_t byte);

    // Either side.
    size_t queued() const
    {
        // The head first: it never passes the tail, so a tail read after it is never behind it.
        const uint64_t head = head_.load(std::memory_order_acquire);
        return static_cast<size_t>(tail_.load(std::memory_order_acquire) - head);
    }
    void set_accepting(bool accepting) { accepting_.store(accepting); }
    bool accepting() const { return accepting_.load(); }

    // Consumer: the oldest queued bytes that lie together in the ring (none when empty).
    size_t front(const uint8_t** data) const
    {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const size_t offset = static_cast<size_t>(head % kCapacity);
        const size_t n = static_cast<size_t>(tail_.load(std::memory_order_acquire) - head);
        *data = ring_ + offset;
        return n < kCapacity - offset ? n : kCapacity - offset;
    }
    void pop(size_t n) { head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

    // Consumer: sleeps until bytes are queued, `other_reason()` holds after a wake-up, or `until`.
    // The wake-up by other reasons comes from wake_consumer(). It may also return early, with
    // nothing queued, when a producer took the flag of this sleep for an earlier one: the caller
    // looks again and sleeps anew, with a hand-over of its own.
    template <class Pred>
    void sleep_until(std::chrono::steady_clock::time_point until, Pred other_reason)
    {
        consumer_sleeping_.store(true, std::memory_order_relaxed);
        asymmetric_fence_heavy();
        {
            std::unique_lock lk(sleep_mu_);
            sleep_cv_.wait_until(lk, until, [&] {
                return queued() > 0 || !consumer_sleeping_.load(std::memory_order_relaxed) || other_reason();
            });
        }
        consumer_sleeping_.store(false, std::memory_order_relaxed);
    }

    // Wakes a sleeping consumer, and whoever waits in wait_until_drained.
    void wake_consumer();

    // Any thread but the consumer: waits until the queue is empty, `give_up()` holds after a
    // wake-up, or `until`. The consumer calls notify_drained() after every piece it takes out.
    template <class Pred>
    void wait_until_drained(std::chrono::steady_clock::time_point until, Pred give_up)
    {
        std::unique_lock lk(sleep_mu_);
        sleep_cv_.wait_until(lk, until, [&] { return queued() == 0 || give_up(); });
    }
    void notify_drained() { wake_consumer(); }

private:
    // Producer: puts the byte at `end` and makes it visible to the consumer.
    void publish(uint64_t end, uint8_t byte)
    {
        ring_[end % kCapacity] = byte;
        tail_.store(end + 1, std::memory_order_release);
        asymmetric_fence_light();
        // The first byte after the consumer went to sleep wakes it; the bytes that follow while it
        // gets up find the flag already cleared. A producer that stored its byte before a sleep
        // but comes to the flag only during the next one clears that one's flag: the sleeper
        // sees the flag gone and looks again, so the bytes after it are not left unannounced.
        if (consumer_sleeping_.load(std::memory_order_relaxed) && consumer_sleeping_.exchange(false))
            wake_consumer();
    }

    uint8_t ring_[kCapacity];
    // Each side's counter on a cache line of its own, so that the byte-by-byte producer does not
    // pull the consumer's line over on every byte.
    alignas(64) std::atomic<uint64_t> tail_{0};     // written by the producer
    // The producer's last look at head_. The producer is the main flow or a handler, one at a time
    // but on different threads, hence atomic.
    std::atomic<uint64_t> head_seen_{0};
    std::atomic<bool> accepting_{true};             // read by the producer on every byte
    alignas(64) std::atomic<uint64_t> head_{0};     // written by the consumer
    alignas(64) std::atomic<bool> consumer_sleeping_{false};
    std::mutex sleep_mu_;
    std::condition_variable sleep_cv_;
};
