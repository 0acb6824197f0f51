#pragma once
// What fwbench shows while its writers work: on a terminal a table that fits the terminal, a
// header, one row per unit and a status line, redrawn in place; otherwise one plain line for each
// change of a unit (its state, or its progress by ten per cent). The summary at the end.
#include <cstdio>
#include <string>
#include <vector>

#include "fwbench/unit.h"

namespace fwbench {

class Display {
public:
    Display(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    // `stopping`: a first signal has asked the writers to end; a second one ends them at once.
    void update(const std::vector<Unit>& units, bool stopping = false);
    // How long the table may stand as it is, so that its clocks move while no record comes;
    // -1 (as long as nothing changes) for plain lines.
    int refresh_ms() const { return terminal_ ? 500 : -1; }
    // The summary, on a terminal with its long lines broken at the terminal's width.
    void print_summary(const std::vector<Unit>& units, const std::string& run_folder);

private:
    struct Shown {
        UnitState state;
        int tens;
    };
    void draw_table(const std::vector<Unit>& units, bool stopping);
    void print_changes(const std::vector<Unit>& units, bool stopping);

    std::FILE* out_;
    bool terminal_;
    size_t rows_drawn_ = 0;
    bool stopping_said_ = false;
    std::vector<Shown> shown_;
};

// The table for a terminal of `width` columns and `height` rows: at most height - 1 lines (the
// cursor's row stays free, so that a redraw never scrolls), none wider than width - 1 (bytes). The
// units that find no row are counted on the status line.
std::vector<std::string> table_lines(const std::vector<Unit>& units, size_t width, size_t height, bool stopping);
// "/dev/ttyUSB0: writing 45 %", "/dev/ttyUSB1: failed: <message>"; a unit with a label by its label.
std::string plain_line(const Unit& unit);
// The closing lines: the counts, then each unit's label and device, state and message. With a
// `width`, a line longer than width - 1 goes on in lines of its own, indented.
std::string summary(const std::vector<Unit>& units, const std::string& run_folder, size_t width = 0);

}  // namespace fwbench
