#pragma once
// What fwbench shows while its writers work: on a terminal a table, one row per unit, redrawn in
// place; otherwise one plain line for each change of a unit (its state, or its progress by ten
// per cent). The summary at the end.
#include <cstdio>
#include <string>
#include <vector>

#include "fwbench/unit.h"

namespace fwbench {

class Display {
public:
    Display(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    void update(const std::vector<Unit>& units);

private:
    struct Shown {
        UnitState state;
        int tens;
    };
    void draw_table(const std::vector<Unit>& units);
    void print_changes(const std::vector<Unit>& units);

    std::FILE* out_;
    bool terminal_;
    size_t rows_drawn_ = 0;
    std::vector<Shown> shown_;
};

// The table row of a unit, at most `width` columns (bytes) wide.
std::string table_row(const Unit& unit, size_t device_width, size_t width);
// "/dev/ttyUSB0: writing 45 %", "/dev/ttyUSB1: failed: <message>".
std::string plain_line(const Unit& unit);
// The closing lines: the counts, then each unit's device, state and message.
std::string summary(const std::vector<Unit>& units, const std::string& run_folder);

}  // namespace fwbench
