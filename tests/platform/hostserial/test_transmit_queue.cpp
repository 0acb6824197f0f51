// The host transmit queue: order across trades of buffers, refusal when full, clearing, and no
// allocation once both buffers are reserved.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "transmit_queue.h"

namespace {

constexpr size_t kCapacity = TransmitQueue::kCapacity;

TEST(TransmitQueue, KeepsOrderAcrossTradesRefusesWhenFullAndNeverAllocates)
{
    auto q = std::make_unique<TransmitQueue>();
    std::vector<uint8_t> sent, got;
    std::vector<uint8_t> out;
    out.reserve(kCapacity);
    uint8_t next = 0;
    for (size_t step : {size_t{1000}, kCapacity, size_t{7}, kCapacity / 2 + 3, kCapacity - 1, size_t{1}}) {
        for (size_t i = 0; i < step; ++i) {
            ASSERT_TRUE(q->push(next));
            sent.push_back(next++);
        }
        EXPECT_EQ(q->room(), kCapacity - step);
        if (step == kCapacity) {
            EXPECT_FALSE(q->push(0xAA)) << "a full queue takes nothing";
        }
        EXPECT_EQ(q->take_all(out), step);
        got.insert(got.end(), out.begin(), out.end());
        EXPECT_TRUE(q->empty());
        EXPECT_EQ(q->room(), kCapacity);
        EXPECT_GE(out.capacity(), kCapacity);
    }
    EXPECT_EQ(got, sent);

    // The same two buffers go back and forth: nothing is allocated while the lock is held.
    std::set<const uint8_t*> buffers;
    for (int trade = 0; trade < 6; ++trade) {
        for (size_t i = 0; i < kCapacity; ++i)
            q->push(1);
        q->take_all(out);
        buffers.insert(out.data());
    }
    EXPECT_EQ(buffers.size(), 2u);

    for (int i = 0; i < 10; ++i)
        q->push(1);
    EXPECT_EQ(q->clear(), 10u);
    EXPECT_EQ(q->take_all(out), 0u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
