/*
 * Answers each record of the writer with the keys that take the unit one step further, through
 * waiting, writing, verifying and ending. begin() comes first, then take() gets the records in the
 * order they were written. What a record means depends on the phase, and records of items the
 * phase does not expect are ignored. verdict() is the only way into `ending`, where take() returns
 * no more keys. begin() resets just the phase and the start of the wait, so a further unit needs a
 * new object.
 */
#include "fwbench/slot_cycle.h"

#include <cstdio>

#include "record/result_record_keys.h"

namespace fwbench {

namespace {

namespace item = result_record::item;
namespace code = result_record::code;
constexpr int kWriteModeOk = code::no_message;
constexpr int kNoWriteModeAck = code::no_write_mode_ack;
constexpr int kFlashWritten = code::written;
constexpr int kFullChecksumRead = code::full_checksum_read;
constexpr int kFullChecksumCompared = code::full_checksum_compared;
// A menu choice is the item's number and Enter, and the record that answers it carries the same
// number, which take() checks.
constexpr const char kWriteMode[] = "3\n";
constexpr const char kCompare[] = "6\n";
constexpr const char kRead[] = "7\n";
constexpr const char kEnd[] = "8\n";

bool is_write_item(int number)
{
    return number == item::gang_write || number == item::flash_write;
}

}  // namespace

const char* cycle_phase_name(CyclePhase phase)
{
    switch (phase) {
    case CyclePhase::waiting: return "waiting for a unit";
    case CyclePhase::writing: return "writing";
    case CyclePhase::verifying: return "verifying";
    case CyclePhase::ending: return "ending";
    }
    return "?";
}

std::string SlotCycle::begin(double now)
{
    phase_ = CyclePhase::waiting;
    waiting_since_ = now;
    return kWriteMode;
}

std::string SlotCycle::verdict(Outcome outcome, const ItemResult& record)
{
    phase_ = CyclePhase::ending;
    outcome_ = outcome;
    // A pass can be decided by a checksum record, so the write's own code is put in place of that
    // record's code.
    code_ = outcome == Outcome::written ? kFlashWritten : record.code;
    // On a pass the write's message stays and the checksum's fills in only if there was none. On a
    // failure the record's message replaces it, unless it is empty.
    if (!record.message.empty() && (outcome != Outcome::written || message_.empty()))
        message_ = record.message;
    return std::string(kLeaveMessage) + kEnd;
}

std::string SlotCycle::take(const ItemResult& record, double now)
{
    // A device that went away while the slot waited has lost no unit: only a loss after the
    // unit answered is its failure.
    if (phase_ != CyclePhase::waiting)
        device_lost_ = device_lost_ || record.device_lost;
    switch (phase_) {
    case CyclePhase::waiting:
        if (record.item != 3)
            return {};
        if (record.code == kWriteModeOk) {
            unit_since_ = now;
            phase_ = CyclePhase::writing;
            return settings_.write_keys;
        }
        // Nobody answered within line 50's time: no unit yet, the wait begins again.
        if (record.code == kNoWriteModeAck) {
            // waiting_since_ stays as begin() set it, so it covers all the waits together.
            ++waits_;
            return std::string(kLeaveMessage) + kWriteMode;
        }
        // Any other code ends the cycle with no unit seen: unit_since_ stays empty.
        return verdict(Outcome::no_answer, record);
    case CyclePhase::writing:
        if (!is_write_item(record.item))
            return {};
        fullsum_ = record.fullsum;
        expected_ = record.expected;
        // With the device gone no checksum can be read, so this fails at once, even when the code
        // says written.
        if (record.device_lost)
            return verdict(Outcome::failed, record);
        if (record.item == item::gang_write)  // the gang writer's own comparison is the check
            return verdict(record.code == kFlashWritten ? Outcome::written : Outcome::failed, record);
        message_ = record.message;
        phase_ = CyclePhase::verifying;
        if (record.code != kFlashWritten) {
            // The unit failed: its checksum is still read, to be shown with the failure (and as
            // the sign that the unit's turn is over).
            write_failure_ = record;
            return std::string(kLeaveMessage) + kRead;
        }
        return std::string(kLeaveMessage) + (settings_.compare ? kCompare : kRead);
    case CyclePhase::verifying: {
        if (record.item != 6 && record.item != 7)
            return {};
        // Values are replaced only by values, so a sum that came with the write survives a record
        // without one.
        if (record.fullsum)
            fullsum_ = record.fullsum;
        if (record.expected)
            expected_ = record.expected;
        if (write_failure_) {
            // The outcome is settled by the write. A sum is shown only if item 7 really read it;
            // otherwise the one from the write's record is dropped too.
            if (record.item != item::read_fullsum || record.code != kFullChecksumRead)
                fullsum_.reset();
            return verdict(Outcome::failed, *write_failure_);
        }
        // The compare code says that the comparison ran, not that the sums are equal. Item 6
        // therefore needs both values here, and the next check can use them without testing again.
        const bool read = record.item == item::read_fullsum ? record.code == kFullChecksumRead
                                           : record.code == kFullChecksumCompared && record.fullsum && record.expected;
        if (!read || record.device_lost)
            return verdict(Outcome::failed, record);
        if (record.item == item::compare_fullsum && *record.fullsum != *record.expected) {
            char why[96];
            std::snprintf(why, sizeof why, "full checksum %x H, line 72 %x H", *record.fullsum, *record.expected);
            // verdict() stores the record's message, so the text with both sums has to be set
            // after it.
            const std::string keys = verdict(Outcome::failed, record);
            message_ = why;
            return keys;
        }
        return verdict(Outcome::written, record);
    }
    case CyclePhase::ending: return {};
    }
    return {};
}

}  // namespace fwbench
