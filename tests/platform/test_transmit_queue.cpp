// The host transmit queue: order across the wrap, refusal when full, clearing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/transmit_queue.h"

namespace {

constexpr size_t kCapacity = TransmitQueue::kCapacity;

TEST(TransmitQueue, KeepsOrderAcrossTheWrapAndRefusesWhenFull)
{
    auto q = std::make_unique<TransmitQueue>();
    std::vector<uint8_t> sent, got;
    std::vector<uint8_t> out(kCapacity);
    uint8_t next = 0;
    // Fill and take in uneven steps so that the ring wraps several times at different places.
    for (size_t step : {size_t{1000}, kCapacity, size_t{7}, kCapacity / 2 + 3, kCapacity - 1, size_t{1}}) {
        for (size_t i = 0; i < step; ++i) {
            ASSERT_TRUE(q->push(next));
            sent.push_back(next++);
        }
        EXPECT_EQ(q->room(), kCapacity - step);
        if (step == kCapacity) {
            EXPECT_FALSE(q->push(0xAA)) << "a full queue takes nothing";
        }
        // Taken in two pieces, the first shorter than what is queued.
        const size_t first = q->take(out.data(), step / 3);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(first));
        const size_t rest = q->take(out.data(), out.size());
        got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(rest));
        EXPECT_TRUE(q->empty());
    }
    EXPECT_EQ(got, sent);

    for (int i = 0; i < 10; ++i)
        q->push(1);
    EXPECT_EQ(q->clear(), 10u);
    EXPECT_EQ(q->take(out.data(), out.size()), 0u);
}

}  // namespace
