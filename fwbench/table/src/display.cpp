/*
 * Shows a run's units as a table redrawn in place or as plain lines for what changed, and closes
 * with a summary. Display::update chooses by terminal_: draw_table sends the rows of table_lines
 * behind cursor escapes, while print_changes compares each unit with shown_ and prints plain_line
 * where the state or the progress moved on. rows_drawn_ and shown_ carry what was put out from one
 * update to the next, so units must keep their places in the vector. table_lines, plain_line and
 * summary only build text; the names and messages in it go through printable first.
 */
#include "fwbench/display.h"
#include "fwbench/station_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace fwbench {

namespace {

constexpr size_t kBarWidth = 10;
constexpr const char kStoppingNote[] = "Stopping: a second Ctrl-C stops the writers at once. ";

// The values travel as C variadic arguments, so a std::string has to be passed as c_str() and a
// size_t needs %zu. snprintf ends the text at 511 bytes, which is why messages are joined with +
// outside this call.
std::string format(const char* pattern, auto... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

bool continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cut at `width` bytes, never inside a UTF-8 character.
std::string cut(std::string text, size_t width)
{
    if (text.size() <= width)
        return text;
    size_t end = width;
    while (end > 0 && continuation_byte(text[end]))
        --end;
    text.resize(end);
    return text;
}

// A name longer than `width` keeps its end, where device names differ (ttyUSB3, ...-port0).
std::string shortened(const std::string& name, size_t width)
{
    if (name.size() <= width)
        return name;
    if (width <= 3)
        return cut(name, width);
    // Three columns go to the dots: a name of 20 bytes at width 12 starts at 20 - 9 = 11 and keeps
    // its last 9. Skipping the rest of a split character can make the result shorter than `width`,
    // not longer.
    size_t from = name.size() - (width - 3);
    while (from < name.size() && continuation_byte(name[from]))
        ++from;
    return "..." + name.substr(from);
}

std::string shown_name(const Unit& unit)
{
    return printable(unit.label.empty() ? unit.device : unit.label);
}

bool shows_message(UnitState state)
{
    return state != UnitState::starting && state != UnitState::writing;
}

// The ioctl fails when `out` is no terminal, and a terminal may report 0. Each dimension falls
// back on its own to 80 or 24, so callers never get a 0.
winsize terminal_size(std::FILE* out)
{
    winsize size{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0)
        size = {};
    if (size.ws_col == 0)
        size.ws_col = 80;
    if (size.ws_row == 0)
        size.ws_row = 24;
    return size;
}

struct Counts {
    size_t written = 0, failed = 0, running = 0, not_started = 0;
};

// By the states the rows show: a unit is written once its record says so, before its writer ends.
Counts count(const std::vector<Unit>& units)
{
    Counts counts;
    for (const Unit& unit : units) {
        if (unit.state == UnitState::starting || unit.state == UnitState::writing)
            ++counts.running;
        else if (unit.state == UnitState::written)
            ++counts.written;
        else
            ++counts.failed;
        // A unit that could not start is in `failed` as well: one written and two that could not
        // start give failed 2 and not_started 2.
        counts.not_started += unit.state == UnitState::could_not_start;
    }
    return counts;
}

std::string progress(const Unit& unit)
{
    const int percent = std::clamp(unit.percent, 0, 100);
    // Rounded down to whole marks: 47 fills 47 * 10 / 100 = 4 of the ten.
    const size_t filled = static_cast<size_t>(percent) * kBarWidth / 100;
    std::string text = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
    // Both forms take five columns, so a message behind the bar stays in place when the first
    // percentage arrives.
    return text + (unit.percent < 0 ? "     " : format(" %3d%%", percent));
}

// Breaks a line longer than `width` at its last space that fits; the rest goes on indented.
std::string broken(std::string rest, size_t width)
{
    const std::string indent(6, ' ');
    // At 12 columns or fewer the indent would take half of each line or more, so the text goes out
    // unbroken.
    if (width <= 2 * indent.size())
        return rest + "\n";
    std::string text;
    while (rest.size() > width) {
        // A space at index `width` itself still leaves a piece of `width` bytes. A break inside
        // the indent would put the same indent back and the loop would not end, so in that case
        // the word is cut instead.
        size_t at = rest.rfind(' ', width);
        if (at == std::string::npos || at <= indent.size())
            at = cut(rest, width).size();
        text += rest.substr(0, at) + "\n";
        const size_t next = rest.find_first_not_of(' ', at);
        rest = next == std::string::npos ? "" : indent + rest.substr(next);
    }
    return rest.empty() ? text : text + rest + "\n";
}

}  // namespace

std::vector<std::string> table_lines(const std::vector<Unit>& units, size_t width, size_t height, bool stopping)
{
    // The last column stays free so that no row wraps: draw_table goes up one terminal row for
    // each line. The max keeps the unsigned subtraction from reaching 0 or wrapping round.
    width = std::max<size_t>(width, 2) - 1;
    const size_t rows = std::max<size_t>(height, 4) - 3;  // less the header, the status line and the cursor's row
    const size_t shown = std::min(rows, units.size());
    const int number_width = static_cast<int>(std::to_string(std::max<size_t>(units.size(), 1)).size());
    // At 80 columns the cap is 79 / 4 = 19; the 12 keeps names recognisable on a narrow terminal.
    const size_t name_cap = std::max<size_t>(12, width / 4);
    size_t name_width = 4, state_width = 8;  // "starting", "writing", "written" alike
    double run_seconds = 0;
    for (const Unit& unit : units)
        run_seconds = std::max(run_seconds, unit.elapsed_seconds());
    // Only the rows that fit set the column widths, while run_seconds above covers the hidden
    // units too.
    for (size_t i = 0; i < shown; ++i) {
        name_width = std::max(name_width, std::min(name_cap, shown_name(units[i]).size()));
        state_width = std::max(state_width, std::string(state_name(units[i].state)).size());
    }
    const int nw = static_cast<int>(name_width), sw = static_cast<int>(state_width);

    std::vector<std::string> lines;
    lines.push_back(cut(
        format("%*s  %-*s  %-*s  %7s  %s", number_width, "#", nw, "UNIT", sw, "STATE", "TIME", "PROGRESS OR MESSAGE"),
        width));
    for (size_t i = 0; i < shown; ++i) {
        const Unit& unit = units[i];
        std::string row =
            format("%*zu  %-*s  %-*s  %5.1f s  ", number_width, i + 1, nw,
                   shortened(shown_name(unit), name_width).c_str(), sw, state_name(unit.state), unit.elapsed_seconds());
        // A unit past its write has no progress to show: its message takes the room.
        const std::string message = printable(unit.message);
        if (unit.state == UnitState::starting || unit.state == UnitState::writing)
            row += progress(unit) + (message.empty() ? "" : "  " + message);
        else
            row += message;
        // An unknown percentage leaves five blanks and an empty message leaves the column gap;
        // neither should end the line.
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        lines.push_back(cut(row, width));
    }
    const Counts counts = count(units);
    std::string status = stopping ? kStoppingNote : "";
    status += format("%zu unit%s: %zu written, %zu failed, %zu running", units.size(), units.size() == 1 ? "" : "s",
                     counts.written, counts.failed, counts.running);
    // Rows are numbered from 1, so with 30 units and room for 21 this says "units 22 to 30 not
    // shown".
    if (shown < units.size())
        status += format("; units %zu to %zu not shown", shown + 1, units.size());
    status += format("; %.1f s", run_seconds);
    lines.push_back(cut(status, width));
    return lines;
}

std::string plain_line(const Unit& unit)
{
    std::string line = shown_name(unit) + ": " + state_name(unit.state);
    if (unit.state == UnitState::writing && unit.percent >= 0)
        line += " " + std::to_string(unit.percent) + " %";
    if (shows_message(unit.state) && !unit.message.empty())
        line += ": " + printable(unit.message);
    return line;
}

void Display::update(const std::vector<Unit>& units, bool stopping)
{
    if (terminal_)
        draw_table(units, stopping);
    else
        print_changes(units, stopping);
    std::fflush(out_);
}

void Display::draw_table(const std::vector<Unit>& units, bool stopping)
{
    const winsize size = terminal_size(out_);
    const std::vector<std::string> lines = table_lines(units, size.ws_col, size.ws_row, stopping);
    std::string text;
    // Left out for the first table: terminals take a move up by 0 as a move by 1, which would
    // overwrite the line above.
    if (rows_drawn_ > 0)
        text += "\x1b[" + std::to_string(rows_drawn_) + "A";
    for (const std::string& line : lines)
        text += "\r\x1b[2K" + line + "\n";
    text += "\x1b[J";  // the rest of a taller table before
    std::fputs(text.c_str(), out_);
    rows_drawn_ = lines.size();
}

void Display::print_changes(const std::vector<Unit>& units, bool stopping)
{
    if (stopping && !stopping_said_) {
        std::fprintf(out_, "stopping the writers; a second signal stops them at once\n");
        stopping_said_ = true;
    }
    // A new entry gets tens -2, a value no unit yields below, so the first update prints each unit
    // even while it is starting. Entries already there keep what was last printed.
    shown_.resize(units.size(), Shown{UnitState::starting, -2});
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        // One line for each ten percent: 40 to 49 all give 4. Unknown progress gives -1, apart
        // from the 0 of 0 to 9.
        const int tens = unit.percent < 0 ? -1 : unit.percent / 10;
        if (shown_[i].tens != -2 && shown_[i].state == unit.state && shown_[i].tens == tens)
            continue;
        shown_[i] = {unit.state, tens};
        std::fprintf(out_, "%s\n", plain_line(unit).c_str());
    }
}

void Display::print_summary(const std::vector<Unit>& units, const std::string& run_folder)
{
    // Width 0 tells summary not to break lines, so a log keeps each unit on one line.
    const std::string text = "\n" + summary(units, run_folder, terminal_ ? terminal_size(out_).ws_col : 0);
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

std::string summary(const std::vector<Unit>& units, const std::string& run_folder, size_t width)
{
    const Counts counts = count(units);
    std::vector<std::string> lines;
    // Whatever is not written counts as failed here, a unit still running included; the table's
    // status line keeps those apart.
    std::string first =
        format("%zu of %zu units written, %zu failed", counts.written, units.size(), units.size() - counts.written);
    if (counts.not_started > 0)
        first += format(" (%zu could not start)", counts.not_started);
    lines.push_back(first);
    for (const Unit& unit : units) {
        std::string line = "  " + (unit.label.empty() ? "" : printable(unit.label) + " (") + printable(unit.device) +
                           (unit.label.empty() ? "" : ")") + ": " + state_name(unit.state);
        if (!unit.message.empty())
            line += ": " + printable(unit.message);
        lines.push_back(line + format(" (%.1f s)", unit.elapsed_seconds()));
    }
    if (!run_folder.empty())
        lines.push_back("unit folders: " + run_folder);
    std::string text;
    for (const std::string& line : lines)
        text += width > 0 ? broken(line, width - 1) : line + "\n";
    return text;
}

}  // namespace fwbench
