#pragma once
// The shift a report shows, and the parts its page, its summary and its CSV share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/counters.h"

namespace fwbench {

// What the page and the summary show of the units that ended in a window.
struct Shift {
    std::string db_path;
    int64_t since = 0;  // the first unit's start when not given
    int64_t until = 0;  // the last unit's end when not given (included)
    std::vector<StoredUnit> units;
    StationCounters counters;

    struct Hour {
        int64_t start = 0;  // the local hour's start
        int64_t passed = 0, failed = 0, other = 0;
    };
    std::vector<Hour> hours;  // every hour from the first unit's to the last one's

    struct Bin {
        double from = 0, to = 0;
        int64_t passed = 0, failed = 0;
    };
    // The cycle times of the passed and failed units.
    struct Spread {
        int64_t count = 0;
        double min = 0, median = 0, p90 = 0, max = 0;
        std::vector<Bin> bins;
    } cycle;

    std::vector<const StoredUnit*> failed_units() const;
    std::string slot_label(int slot) const;  // the label of the slot's last unit, or ""
};

// `since` and `until` as the operator gave them (until excluded), or nothing.
Shift make_shift(std::string db_path, std::vector<StoredUnit> units, std::optional<int64_t> since,
                 std::optional<int64_t> until);

std::string summary_text(const Shift& shift);
std::string csv_text(const std::vector<StoredUnit>& units);
std::string html_page(const Shift& shift);

// Shared by the page and the CSV.
std::string hex8(uint32_t value);
std::string ranges_text(const std::vector<RangeSum>& ranges);  // "00000000-00002000:0012ABCD ..."
std::string code_key(const std::optional<int>& code);          // "15", or "none"
std::string percent_text(double fraction);                     // "93.8"

}  // namespace fwbench
