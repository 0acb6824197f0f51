/*
 * Renders the units' progress and the closing summary as text. Each update takes one of two paths:
 * a terminal gets the whole table again over the old one, another stream gets a line just for
 * units that differ from what was last printed. Both paths depend on state kept between calls,
 * matched to units by position, so the list must keep its order.
 */
#include "fwbench/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace fwbench {

namespace {

constexpr size_t kBarWidth = 20;

std::string format(const char* pattern, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Cut at `width` bytes, never inside a UTF-8 character.
std::string cut(std::string text, size_t width)
{
    // The byte at the cut decides: a UTF-8 continuation byte (10xxxxxx) there means a character
    // straddles it, so the cut moves back to that character's first byte. A two-byte character at
    // 9 and 10 with width 10 is dropped whole, leaving 9 bytes.
    if (text.size() <= width)
        return text;
    size_t end = width;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

size_t terminal_width(std::FILE* out)
{
    winsize size{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool shows_message(UnitState state)
{
    return state != UnitState::starting && state != UnitState::writing;
}

}  // namespace

std::string table_row(const Unit& unit, size_t device_width, size_t width)
{
    // A negative percent means no progress is known and draws as 0. It must not run past 100, as
    // the unfilled part is an unsigned subtraction; 45 gives 45 * 20 / 100 = 9 marks and 11 dots.
    const int percent = std::max(unit.percent, 0);
    const size_t filled = static_cast<size_t>(percent) * kBarWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    std::string row = format("%-*s  %-15s [%s] %3d %%  %6.1f s", static_cast<int>(device_width), unit.device.c_str(),
                             state_name(unit.state), bar.c_str(), percent, unit.elapsed_seconds());
    if (!unit.message.empty())
        row += "  " + unit.message;
    return cut(row, width);
}

std::string plain_line(const Unit& unit)
{
    std::string line = unit.device + ": " + state_name(unit.state);
    if (unit.state == UnitState::writing && unit.percent >= 0)
        line += " " + std::to_string(unit.percent) + " %";
    if (shows_message(unit.state) && !unit.message.empty())
        line += ": " + unit.message;
    return line;
}

void Display::update(const std::vector<Unit>& units)
{
    if (terminal_)
        draw_table(units);
    else
        print_changes(units);
    std::fflush(out_);
}

void Display::draw_table(const std::vector<Unit>& units)
{
    size_t device_width = 6;
    for (const Unit& unit : units)
        device_width = std::max(device_width, unit.device.size());
    // One column short of the width, so that no row wraps and the cursor goes up row for row.
    const size_t width = std::max<size_t>(terminal_width(out_), 2) - 1;
    std::string text;
    // The cursor rests below the last row, so going up by the rows drawn last time lands on the
    // first. Each row is erased before it is written, or a shorter one would leave old characters
    // behind.
    if (rows_drawn_ > 0)
        text += "\x1b[" + std::to_string(rows_drawn_) + "A";
    for (const Unit& unit : units)
        text += "\r\x1b[2K" + table_row(unit, device_width, width) + "\n";
    std::fputs(text.c_str(), out_);
    rows_drawn_ = units.size();
}

void Display::print_changes(const std::vector<Unit>& units)
{
    // Tens of -2 marks a unit not printed yet, distinct from -1 for unknown progress, so each
    // unit's first call prints a line.
    shown_.resize(units.size(), Shown{UnitState::starting, -2});
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        // 45 and 49 both give 4 and print once; 50 gives 5 and prints again. A changed message
        // alone prints nothing.
        const int tens = unit.percent < 0 ? -1 : unit.percent / 10;
        if (shown_[i].tens != -2 && shown_[i].state == unit.state && shown_[i].tens == tens)
            continue;
        shown_[i] = {unit.state, tens};
        std::fprintf(out_, "%s\n", plain_line(unit).c_str());
    }
}

std::string summary(const std::vector<Unit>& units, const std::string& run_folder)
{
    size_t written = 0, not_started = 0;
    for (const Unit& unit : units) {
        written += unit.state == UnitState::written;
        not_started += unit.state == UnitState::could_not_start;
    }
    // Failed counts every unit not written, including those that could not start: 5 units with 3
    // written and 1 not started read "3 of 5 units written, 2 failed (1 could not start)".
    std::string text = format("%zu of %zu units written, %zu failed", written, units.size(), units.size() - written);
    if (not_started > 0)
        text += format(" (%zu could not start)", not_started);
    text += "\n";
    for (const Unit& unit : units) {
        text += "  " + unit.device + ": " + state_name(unit.state);
        if (!unit.message.empty())
            text += ": " + unit.message;
        text += format(" (%.1f s)\n", unit.elapsed_seconds());
    }
    if (!run_folder.empty())
        text += "unit folders: " + run_folder + "\n";
    return text;
}

}  // namespace fwbench
