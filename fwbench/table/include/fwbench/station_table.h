#pragma once
// What a station shows: on a terminal a table, one row per slot (its phase, how long it has been
// in it, the progress of a write, the last unit's PASS or FAIL with its message, checksum and
// cycle time, and the slot's counters), under it the station's counters; otherwise one plain
// line per event of a slot.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/counters.h"
#include "fwbench/final_record.h"

namespace fwbench {

struct SlotView {
    std::string name;          // LABEL, or the device
    std::string phase;         // "waiting for a unit", "writing", ...
    double phase_seconds = 0;  // in that phase
    int percent = -1;          // of a write, -1 before its first progress line
    int unit = 0;              // the unit on the slot, 0 while waiting
    std::string serial;        // the value the slot's writer holds for its unit (--serial)
    std::string note;          // why a slot cannot go on (its device missing ...)
    // The last unit's verdict.
    std::optional<Outcome> last;
    std::optional<int> last_code;
    std::string last_message;
    std::optional<uint32_t> last_fullsum;
    double last_cycle_seconds = 0;
    std::string last_serial;
    bool flagged = false;      // three units failed in a row
    Counters counters;
};

// A name or a message from outside as a terminal line may show it: a control character would move
// the cursor, so each becomes "?" (a tab a space).
std::string printable(std::string text);

// PASS for a unit written and checked, FAIL otherwise.
const char* verdict_word(Outcome outcome);

// The columns a line on `out` may take: one short of a terminal's width, or `otherwise`.
size_t output_width(std::FILE* out, size_t otherwise);
// One slot's row, at most `width` columns; with `colour`, PASS and FAIL stand out in colour.
std::string slot_row(const SlotView& slot, size_t name_width, size_t width, bool colour);
// The station's counters on one line, at most `width` columns.
std::string counters_line(const Counters& counters, size_t width);
// "failures: 47 x3, 18 x1, other x2" (the code of each failure, most frequent first).
std::string failures_text(const Counters& counters);
// The plain line of a slot's verdict: "slot1: unit 7 PASS 12.3 s fullsum 1234 H serial 1006: <message>".
std::string verdict_line(const SlotView& slot);

class StationTable {
public:
    explicit StationTable(std::FILE* out) : out_(out) {}
    // Redraws the table in place: a header, the slots that fit, the counters and `status`.
    void draw(const std::vector<SlotView>& slots, const Counters& station, const std::string& status);

private:
    std::FILE* out_;
    size_t rows_drawn_ = 0;
};

}  // namespace fwbench
