// The host transmit queue: room rules, pieces across the wrap, refusal, and the hand-over
// between a producer and a consumer that sleeps whenever the queue is empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/transmit_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCapacity = TransmitQueue::kCapacity;

// Takes out everything queued, piece by piece, appending it to `out`.
void take_all(TransmitQueue& q, std::vector<uint8_t>& out)
{
    for (;;) {
        const uint8_t* data = nullptr;
        const size_t n = q.front(&data);
        if (n == 0)
            return;
        out.insert(out.end(), data, data + n);
        q.pop(n);
    }
}

TEST(TransmitQueue, RoomRulesOfBothPushes)
{
    auto q = std::make_unique<TransmitQueue>();
    // push_leaving_room stops one byte short of where push stops.
    size_t leaving = 0;
    while (q->push_leaving_room(static_cast<uint8_t>(leaving)))
        ++leaving;
    EXPECT_EQ(leaving, kCapacity - 1);
    EXPECT_TRUE(q->push(0xAA));
    EXPECT_FALSE(q->push(0xBB));
    EXPECT_EQ(q->queued(), kCapacity);

    q->pop(1);
    EXPECT_FALSE(q->push_leaving_room(1));  // one free place: taking it would leave none
    EXPECT_TRUE(q->push(1));
}

TEST(TransmitQueue, PiecesKeepOrderAcrossTheWrap)
{
    auto q = std::make_unique<TransmitQueue>();
    std::vector<uint8_t> sent, got;
    // Fill and drain in uneven steps so that the ring wraps several times at different places.
    uint8_t next = 0;
    for (size_t step : {size_t{1000}, kCapacity - 1, size_t{7}, kCapacity / 2 + 3, kCapacity - 1, size_t{1}}) {
        for (size_t i = 0; i < step; ++i) {
            ASSERT_TRUE(q->push_leaving_room(next));
            sent.push_back(next++);
        }
        take_all(*q, got);
    }
    EXPECT_EQ(got, sent);
}

TEST(TransmitQueue, RefusesWhileNotAccepting)
{
    auto q = std::make_unique<TransmitQueue>();
    q->set_accepting(false);
    EXPECT_FALSE(q->push_leaving_room(1));
    EXPECT_FALSE(q->push(1));
    EXPECT_EQ(q->queued(), 0u);
    q->set_accepting(true);
    EXPECT_TRUE(q->push_leaving_room(1));
}

// The consumer sleeps with a bound far beyond the test's patience: every byte must still be
// taken out promptly, whether it comes while the consumer is asleep, going to sleep, or busy.
TEST(TransmitQueue, SleepingConsumerIsWokenForEveryByte)
{
    auto q = std::make_unique<TransmitQueue>();
    constexpr int kBytes = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        std::vector<uint8_t> got;
        while (!stop.load()) {
            q->sleep_until(Clock::now() + std::chrono::seconds(60), [&] { return stop.load(); });
            take_all(*q, got);
            taken.store(static_cast<int>(got.size()));
        }
    });
    // Each byte alone, with pauses of different lengths, so that the pushes meet the consumer in
    // every phase of its going to sleep.
    for (int i = 0; i < kBytes; ++i) {
        ASSERT_TRUE(q->push_leaving_room(static_cast<uint8_t>(i)));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (taken.load() < i + 1 && Clock::now() < deadline) {
            for (int spin = i % 64; spin > 0; --spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ASSERT_EQ(taken.load(), i + 1) << "byte " << i << " was not taken out";
    }
    stop.store(true);
    q->wake_consumer();
    consumer.join();
}

TEST(TransmitQueue, DrainWaitEndsWhenTheConsumerEmptiesTheQueue)
{
    auto q = std::make_unique<TransmitQueue>();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(q->push(static_cast<uint8_t>(i)));
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<uint8_t> got;
        take_all(*q, got);
        q->notify_drained();
    });
    const auto start = Clock::now();
    q->wait_until_drained(start + std::chrono::seconds(30), [] { return false; });
    EXPECT_EQ(q->queued(), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    consumer.join();
}

}  // namespace
