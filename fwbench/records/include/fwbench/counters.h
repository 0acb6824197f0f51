#pragma once
// The station's counters over its stored units: for each slot and for the whole station, what
// the table shows while the station runs and what the report sums up for a shift.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fwbench/final_record.h"

namespace fwbench {

// A final record as the station database keeps it: its row, and its times in unix seconds.
struct StoredUnit {
    int64_t id = 0;
    int64_t started_unix = 0;
    int64_t ended_unix = 0;
    FinalRecord record;
};

// A unit that was on the bench and answered for itself counts: passed when written, failed when
// its write or comparison failed or it gave no answer. A unit that could not start (its device
// or folder missing) or that the operator stopped says nothing of the unit, and stays out of
// the yield; it is counted as "other".
enum class Tally { passed, failed, other };
Tally tally_of(Outcome outcome);

struct Counters {
    int64_t passed = 0;
    int64_t failed = 0;
    int64_t other = 0;
    double yield = 0;                 // passed / (passed + failed), 0 when none
    double per_hour_last_hour = 0;    // passed and failed units that ended in the last hour
    double per_hour_since_start = 0;  // passed and failed units per hour since `since`
    double mean_cycle_seconds = 0;    // of the passed and failed units, 0 when none
    // The failed units by the writer's message code; nullopt holds those without a code (a unit
    // without answer whose writer showed none, or fwbench's own reason).
    std::map<std::optional<int>, int64_t> failures_by_code;
};

struct StationCounters {
    Counters station;
    std::map<int, Counters> slots;  // by slot number; a slot without any unit is not there
};

// The counters of the units that ended from `since` up to `now` (both included); units outside
// are left out. "The last hour" is the hour before `now`.
StationCounters count_units(const std::vector<StoredUnit>& units, int64_t since, int64_t now);

}  // namespace fwbench
