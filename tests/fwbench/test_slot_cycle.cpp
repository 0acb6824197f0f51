// A slot's cycle step by step: the keys it sends after each record of the writer, and the
// verdict it comes to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fwbench/slot_cycle.h"

namespace {

using namespace fwbench;

struct Step {
    ItemResult record;
    std::string keys;  // what the cycle sends after it
    CyclePhase phase;  // and where it is then
};

struct Case {
    const char* name;
    CycleSettings settings;
    std::vector<Step> steps;
    Outcome outcome;
    int code;
    const char* message;
    std::optional<uint32_t> fullsum = 0x1234;  // the checksum shown with the verdict
    bool device_lost = false;                  // a loss that fails the unit
};

ItemResult rec(int item, int code, std::string message, std::optional<uint32_t> fullsum = std::nullopt,
               std::optional<uint32_t> expected = std::nullopt)
{
    return {item, code, std::move(message), fullsum, expected, false};
}

const ItemResult kNoAck = rec(3, 18, "Cannot receive Write-Mode ACK.");
const ItemResult kAck = rec(3, 0, "");
const ItemResult kWritten = rec(4, 3, "Flash Memory was written successfully.[C:\\IMAGE.BIN]", 0x1234);
const ItemResult kErased = rec(4, 47, "Error occurred in Block Erasure.");
const ItemResult kSame = rec(6, 52, "both", 0x1234, 0x1234);
const ItemResult kDiffer = rec(6, 52, "both", 0x1234, 0x1235);
const ItemResult kRead = rec(7, 27, "Full Check-Sum = 1234 H", 0x1234);
const ItemResult kNoSum = rec(7, 35, "No Full Check-Sum indication.");
ItemResult lost(ItemResult record)
{
    record.device_lost = true;
    return record;
}

const std::string kLeaveAndEnd = std::string(kLeaveMessage) + "8\n";

const Case kCases[] = {
    {"ComparedWithLine72",
     {},
     {{kNoAck, std::string(kLeaveMessage) + "3\n", CyclePhase::waiting},
      {kNoAck, std::string(kLeaveMessage) + "3\n", CyclePhase::waiting},
      {kAck, "4\n\n", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "6\n", CyclePhase::verifying},
      {kSame, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::written,
     3,
     "Flash Memory was written successfully.[C:\\IMAGE.BIN]"},
    {"ReadWithoutLine72",
     {"4\n\n", false},
     {{kAck, "4\n\n", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "7\n", CyclePhase::verifying},
      {kRead, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::written,
     3,
     "Flash Memory was written successfully.[C:\\IMAGE.BIN]"},
    {"ChecksumsDiffer",
     {},
     {{kAck, "4\n\n", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "6\n", CyclePhase::verifying},
      {kDiffer, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::failed,
     52,
     "full checksum 1234 H, line 72 1235 H"},
    {"EraseFaultThenTheChecksumRead",
     {},
     {{kAck, "4\n\n", CyclePhase::writing},
      {kErased, std::string(kLeaveMessage) + "7\n", CyclePhase::verifying},
      {kRead, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::failed,
     47,
     "Error occurred in Block Erasure."},
    {"EraseFaultAndNoChecksum",
     {},
     {{kAck, "4\n\n", CyclePhase::writing},
      {kErased, std::string(kLeaveMessage) + "7\n", CyclePhase::verifying},
      {kNoSum, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::failed,
     47,
     "Error occurred in Block Erasure.",
     std::nullopt},
    {"DeviceLostDuringTheWrite",
     {},
     {{kAck, "4\n\n", CyclePhase::writing}, {lost(kWritten), kLeaveAndEnd, CyclePhase::ending}},
     Outcome::failed,
     3,
     "Flash Memory was written successfully.[C:\\IMAGE.BIN]",
     0x1234,
     true},
    {"DeviceAwayAndBackWhileWaiting",
     {},
     {{lost(kNoAck), std::string(kLeaveMessage) + "3\n", CyclePhase::waiting},
      {lost(kAck), "4\n\n", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "6\n", CyclePhase::verifying},
      {kSame, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::written,
     3,
     "Flash Memory was written successfully.[C:\\IMAGE.BIN]"},
    {"ReadFails",
     {"4\n\n", false},
     {{kAck, "4\n\n", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "7\n", CyclePhase::verifying},
      {kNoSum, kLeaveAndEnd, CyclePhase::ending}},
     Outcome::failed,
     35,
     "No Full Check-Sum indication."},
    {"GangWriterChecksItself",
     {"2\n", true},
     {{kAck, "2\n", CyclePhase::writing}, {rec(2, 3, "written", 0x1234), kLeaveAndEnd, CyclePhase::ending}},
     Outcome::written,
     3,
     "written"},
    {"RecordsOfOtherItemsChangeNothing",
     {},
     {{kAck, "4\n\n", CyclePhase::writing},
      {rec(5, 45, "made"), "", CyclePhase::writing},
      {kWritten, std::string(kLeaveMessage) + "6\n", CyclePhase::verifying},
      {kAck, "", CyclePhase::verifying},
      {kSame, kLeaveAndEnd, CyclePhase::ending},
      {kSame, "", CyclePhase::ending}},
     Outcome::written,
     3,
     "Flash Memory was written successfully.[C:\\IMAGE.BIN]"},
};

TEST(SlotCycle, StepByStep)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SlotCycle cycle(c.settings);
        EXPECT_EQ(cycle.begin(10.0), "3\n");
        EXPECT_FALSE(cycle.has_unit());
        double now = 10.0;
        for (const Step& step : c.steps) {
            now += 1.0;
            EXPECT_EQ(cycle.take(step.record, now), step.keys) << "after item " << step.record.item;
            EXPECT_EQ(cycle.phase(), step.phase);
        }
        EXPECT_EQ(cycle.outcome(), c.outcome);
        EXPECT_EQ(cycle.code(), c.code);
        EXPECT_EQ(cycle.message(), c.message);
        EXPECT_EQ(cycle.fullsum(), c.fullsum);
        EXPECT_EQ(cycle.device_lost(), c.device_lost);
    }
}

TEST(SlotCycle, AUnitIsTimedFromItsAnswerAndTheWaitFromItsBeginning)
{
    SlotCycle cycle({});
    cycle.begin(5.0);
    cycle.take(kNoAck, 7.0);
    cycle.take(kNoAck, 9.0);
    EXPECT_FALSE(cycle.has_unit());
    cycle.take(kAck, 9.5);
    EXPECT_TRUE(cycle.has_unit());
    EXPECT_DOUBLE_EQ(cycle.unit_since(), 9.5);
    EXPECT_DOUBLE_EQ(cycle.waiting_since(), 5.0);
    EXPECT_EQ(cycle.waits(), 2);
}

}  // namespace
