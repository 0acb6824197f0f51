#pragma once
// One unit's life on a station's slot, as one writer's keys and records: the wait for a unit
// (the write-mode request until a unit being switched on answers; a time-out starts it again),
// the write, the check of the full checksum, the verdict, and the writer's end. It makes no
// system call and reads no clock: the caller hands it the writer's item records and the time,
// writes the keys it returns to the writer's standard input, and ends the unit's record once the
// writer has ended.
//
// The writer's key script comes from a pipe, so that a key reaches it only when this cycle
// sends it: a key other than ESC waits for the writer's next blocking read, and an ESC is sent
// only once the writer shows its closing message, whose record comes as the message is shown.
#include <cstdint>
#include <optional>
#include <string>

#include "fwbench/final_record.h"

namespace fwbench {

// An item's record as the writer wrote it.
struct ItemResult {
    int item = 0;
    int code = 0;
    std::string message;
    std::optional<uint32_t> fullsum;
    std::optional<uint32_t> expected;  // line 72, with item 6
    bool device_lost = false;
};

enum class CyclePhase {
    waiting,    // the write-mode request: no unit yet
    writing,    // a unit answered: the write job runs
    verifying,  // the write ended well: the full checksum is read or compared
    ending,     // the verdict is in: the writer is asked to end
};
const char* cycle_phase_name(CyclePhase phase);

struct CycleSettings {
    std::string write_keys = "4\n\n";  // the write job once a unit has answered
    bool compare = true;               // item 6 against line 72; otherwise item 7 reads it
};

class SlotCycle {
public:
    explicit SlotCycle(CycleSettings settings) : settings_(std::move(settings)) {}

    // The keys of the writer's start: the first write-mode request.
    std::string begin(double now);
    // A record of the writer: the keys that follow it (empty: none).
    std::string take(const ItemResult& record, double now);

    CyclePhase phase() const { return phase_; }
    // A unit answered: its time, and how often the wait began again before it.
    bool has_unit() const { return unit_since_.has_value(); }
    double unit_since() const { return unit_since_.value_or(0); }
    double waiting_since() const { return waiting_since_; }
    int waits() const { return waits_; }

    // The verdict, once the phase is `ending`: written (PASS) or failed (FAIL) with the code
    // and the message that say why. A failed write is followed by a read of the checksum, shown
    // with the failure.
    Outcome outcome() const { return outcome_; }
    std::optional<int> code() const { return code_; }
    const std::string& message() const { return message_; }
    std::optional<uint32_t> fullsum() const { return fullsum_; }
    std::optional<uint32_t> expected() const { return expected_; }
    bool device_lost() const { return device_lost_; }

private:
    std::string verdict(Outcome outcome, const ItemResult& record);

    CycleSettings settings_;
    CyclePhase phase_ = CyclePhase::waiting;
    double waiting_since_ = 0;
    std::optional<double> unit_since_;
    int waits_ = 0;
    Outcome outcome_ = Outcome::failed;
    std::optional<int> code_;
    std::string message_;
    std::optional<uint32_t> fullsum_, expected_;
    bool device_lost_ = false;
    std::optional<ItemResult> write_failure_;  // the failed write, while its checksum is read
};

// The keys that leave any closing message: "2" answers the END / Return prompt with Return (and
// is dropped by the ESC wait), the ESC leaves the ESC wait (and is dropped by the menu).
inline constexpr const char kLeaveMessage[] = "2\033";

}  // namespace fwbench
