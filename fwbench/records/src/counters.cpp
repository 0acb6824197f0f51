/*
 * Turns stored units into pass and fail tallies, yield, mean cycle time and hourly rates, for the
 * station and per slot. count_units picks units by end time and adds each to two running sums, the
 * station's and its slot's; finish then derives the ratios. Both see the same units, so the slots'
 * tallies add up to the station's.
 */
#include "fwbench/counters.h"

namespace fwbench {

namespace {

struct Sums {
    Counters counters;
    int64_t last_hour = 0;
    double cycle_seconds = 0;

    void add(const StoredUnit& unit, int64_t now)
    {
        switch (tally_of(unit.record.outcome)) {
        // Leaves at once: a unit that was stopped or could not start counts neither in the yield,
        // the cycle time nor the last hour.
        case Tally::other: ++counters.other; return;
        case Tally::passed: ++counters.passed; break;
        case Tally::failed:
            ++counters.failed;
            ++counters.failures_by_code[unit.record.code];
            break;
        }
        cycle_seconds += unit.record.seconds;
        // Strictly later: with now at 10000, an end at 6401 counts and one at 6400 does not.
        last_hour += unit.ended_unix > now - 3600;
    }

    Counters finish(int64_t since, int64_t now)
    {
        const int64_t tested = counters.passed + counters.failed;
        if (tested > 0) {
            counters.yield = static_cast<double>(counters.passed) / static_cast<double>(tested);
            counters.mean_cycle_seconds = cycle_seconds / static_cast<double>(tested);
        }
        counters.per_hour_last_hour = static_cast<double>(last_hour);
        // Avoids dividing by zero; 3 tested units in 1800 seconds give 6 per hour.
        if (now > since)
            counters.per_hour_since_start = static_cast<double>(tested) * 3600.0 / static_cast<double>(now - since);
        return counters;
    }
};

}  // namespace

Tally tally_of(Outcome outcome)
{
    switch (outcome) {
    case Outcome::written: return Tally::passed;
    case Outcome::failed:
    case Outcome::no_answer: return Tally::failed;
    case Outcome::could_not_start:
    case Outcome::stopped: return Tally::other;
    }
    return Tally::other;
}

StationCounters count_units(const std::vector<StoredUnit>& units, int64_t since, int64_t now)
{
    Sums station;
    std::map<int, Sums> slots;
    for (const StoredUnit& unit : units) {
        if (unit.ended_unix < since || unit.ended_unix > now)
            continue;
        station.add(unit, now);
        slots[unit.record.slot].add(unit, now);
    }
    StationCounters result;
    result.station = station.finish(since, now);
    for (auto& [slot, sums] : slots)
        result.slots[slot] = sums.finish(since, now);
    return result;
}

}  // namespace fwbench
