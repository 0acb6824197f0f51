/*
 * Turns the state of a station's slots into terminal rows and plain lines. StationTable::draw
 * measures the terminal, settles one name width for all rows, gathers header, slot rows, counters
 * and status in one string and writes it in one go. rows_drawn_ tells the next call how far to
 * move the cursor up, so nothing else may print on that terminal between two draws. slot_row and
 * verdict_line clean a copy of the slot, which leaves the caller's data as they were.
 */
#include "fwbench/station_table.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>

namespace fwbench {

namespace {

constexpr size_t kBarWidth = 10;
constexpr const char kPassColour[] = "\x1b[1;97;42m";  // bold white on green
constexpr const char kFailColour[] = "\x1b[1;97;41m";  // bold white on red
constexpr const char kPlain[] = "\x1b[0m";

// Given numbers only: snprintf cuts the result at 319 bytes, so names, serials and messages are
// appended with + instead.
std::string format(const char* pattern, auto... values)
{
    char text[320];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Cut at `width` bytes, never inside a UTF-8 character.
std::string cut(std::string text, size_t width)
{
    if (text.size() <= width)
        return text;
    // text[end] is the first byte to go. While it continues a character the cut moves back, so a
    // two-byte character that straddles the limit is dropped whole.
    size_t end = width;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// A long name keeps its end, where the device names differ ("...if00-port0").
std::string fit_name(const std::string& name, size_t width)
{
    if (name.size() <= width)
        return name;
    // There is no room for the dots, so the last `width` bytes stand alone.
    if (width <= 3)
        return name.substr(name.size() - width);
    return "..." + name.substr(name.size() - (width - 3));
}

void terminal_size(std::FILE* out, size_t& width, size_t& height)
{
    winsize size{};
    width = 80;
    height = 24;
    // Both sizes are taken or neither: a terminal that reports only one of them is treated as 80
    // by 24.
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        width = size.ws_col;
        height = size.ws_row;
    }
}

}  // namespace

std::string printable(std::string text)
{
    // The cast matters where char is signed: the bytes of a UTF-8 character would be negative
    // there, pass as below 0x20 and turn into "?". Each byte is replaced by one byte, so the
    // length stays the same.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = c == '\t' ? ' ' : '?';
    return text;
}

size_t output_width(std::FILE* out, size_t otherwise)
{
    winsize size{};
    // A width of 1 is refused, since one column less would leave none.
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1u;
    return otherwise;
}

const char* verdict_word(Outcome outcome)
{
    return outcome == Outcome::written ? "PASS" : "FAIL";
}

std::string failures_text(const Counters& counters)
{
    std::vector<std::pair<std::optional<int>, int64_t>> byfreq(counters.failures_by_code.begin(),
                                                             counters.failures_by_code.end());
    // Codes with equal counts stay in the order of failures_by_code. One failure of code 18 and
    // three of 47 give "failures: 47 x3, 18 x1"; a failure without a code is listed as "other".
    std::stable_sort(byfreq.begin(), byfreq.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [code, n] : byfreq) {
        text += text.empty() ? "failures: " : ", ";
        text += (code ? std::to_string(*code) : std::string("other")) + " x" + std::to_string(n);
    }
    return text;
}

std::string counters_line(const Counters& c, size_t width)
{
    // yield is a fraction, so 0.95 prints as 95.0 %. The failures go last because cut takes from
    // the end of the line.
    std::string line = format("passed %lld  failed %lld  yield %.1f %%  %.0f/h (last hour %.0f/h)  cycle %.1f s",
                              static_cast<long long>(c.passed), static_cast<long long>(c.failed), c.yield * 100,
                              c.per_hour_since_start, c.per_hour_last_hour, c.mean_cycle_seconds);
    const std::string failures = failures_text(c);
    if (!failures.empty())
        line += "  " + failures;
    return cut(line, width);
}

std::string slot_row(const SlotView& shown, size_t name_width, size_t width, bool colour)
{
    // Labels and devices from the command line, messages from the writers, values from a list.
    SlotView slot = shown;
    for (std::string* text : {&slot.name, &slot.note, &slot.last_message, &slot.serial, &slot.last_serial})
        *text = printable(*text);
    std::string now = slot.phase;
    // Serial and unit are each put in front, so the later one leads: "unit 7 #1006 writing".
    if (!slot.serial.empty())
        now = "#" + slot.serial + " " + now;
    if (slot.unit > 0)
        now = format("unit %d ", slot.unit) + now;
    // The bar depends on the exact phase text "writing"; in another phase a percentage left over
    // from a write is not shown.
    if (slot.percent >= 0 && slot.phase == "writing") {
        const size_t filled = static_cast<size_t>(std::clamp(slot.percent, 0, 100)) * kBarWidth / 100;
        now += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]" +
               format("%3d %%", slot.percent);
    }
    now += format(" %.0f s", slot.phase_seconds);
    std::string row = fit_name(slot.name, name_width);
    // fit_name returns at most name_width bytes, so this only pads and the next column lines up.
    row.resize(name_width, ' ');
    row += "  " + now;
    if (!slot.note.empty())
        row += "  (" + slot.note + ")";
    // The last verdict and the slot's flag first, then its counts, the cycle time, the checksum
    // and the message, which may be cut.
    std::string tail;
    size_t visible_extra = 0;
    if (slot.last) {
        const std::string word = std::string(" ") + verdict_word(*slot.last) + " ";
        if (colour) {
            tail += (*slot.last == Outcome::written ? kPassColour : kFailColour) + word + kPlain;
            // The escapes take bytes but no columns. tail holds nothing but the coloured word
            // here, so the difference is their length, and the final cut is allowed that many
            // bytes more.
            visible_extra = tail.size() - word.size();
        } else {
            tail += "[" + std::string(verdict_word(*slot.last)) + "]";
        }
    }
    if (slot.flagged)
        tail += "  CHECK FIXTURE: 3 failed in a row";
    // The slot's counters: passed of all, yield, units an hour since the start, mean cycle.
    const Counters& c = slot.counters;
    tail += format("  %lld/%lld", static_cast<long long>(c.passed), static_cast<long long>(c.passed + c.failed));
    // Before the first verdict the row ends its counts at "0/0", with no yield, rate or cycle
    // time.
    if (c.passed + c.failed > 0)
        tail += format(" %.0f%% %.0f/h %.1fs", c.yield * 100, c.per_hour_since_start, c.mean_cycle_seconds);
    if (slot.last) {
        tail += format("  %.1f s", slot.last_cycle_seconds);
        if (slot.last_fullsum)
            tail += format(" %x H", *slot.last_fullsum);
        if (!slot.last_serial.empty())
            tail += " #" + slot.last_serial;
    }
    // A passed unit's message stays out of the row; verdict_line still prints it.
    if (slot.last && *slot.last != Outcome::written)
        tail += "  " + (slot.last_code ? format("%d: ", *slot.last_code) : std::string()) + slot.last_message;
    return cut(row + "  " + tail, width + visible_extra);
}

std::string verdict_line(const SlotView& shown)
{
    SlotView slot = shown;
    for (std::string* text : {&slot.name, &slot.last_message, &slot.last_serial})
        *text = printable(*text);
    // The number is that of slot.unit, so the line has to be made while the slot still holds the
    // unit the verdict belongs to.
    std::string line = slot.name + ": unit " + std::to_string(slot.unit) + " " +
                       (slot.last ? verdict_word(*slot.last) : "?") + format(" %.1f s", slot.last_cycle_seconds);
    if (slot.last_fullsum)
        line += format(" fullsum %x H", *slot.last_fullsum);
    if (!slot.last_serial.empty())
        line += " serial " + slot.last_serial;
    if (slot.last_code)
        line += format(" code %d", *slot.last_code);
    if (!slot.last_message.empty())
        line += ": " + slot.last_message;
    if (slot.flagged)
        line += " (3 failed in a row: check the fixture)";
    return line;
}

void StationTable::draw(const std::vector<SlotView>& slots, const Counters& station, const std::string& status)
{
    size_t width = 0, height = 0;
    terminal_size(out_, width, height);
    width = std::max<size_t>(width, 2) - 1;  // no row wraps, so the cursor goes up row for row
    size_t name_width = 4;
    // Sizes taken before printable still hold after it. At 80 columns the cap below is 79 / 4 =
    // 19, and it does not fall under 8.
    for (const SlotView& slot : slots)
        name_width = std::max(name_width, slot.name.size());
    name_width = std::min(name_width, std::max<size_t>(width / 4, 8));
    // Header, counters and status take three rows; the slots that do not fit are counted.
    const size_t room = height > 4 ? height - 4 : 1;
    const size_t shown = std::min(slots.size(), room);
    std::string text;
    if (rows_drawn_ > 0)
        text += "\x1b[" + std::to_string(rows_drawn_) + "A";
    std::string header = "SLOT";
    header.resize(name_width, ' ');
    header += "  NOW                          LAST, PASSED/ALL YIELD RATE CYCLE, ITS CYCLE AND SUM";
    text += "\r\x1b[2K" + cut(header, width) + "\n";
    for (size_t i = 0; i < shown; ++i)
        text += "\r\x1b[2K" + slot_row(slots[i], name_width, width, true) + "\n";
    // Has to match the line ends in `text`, or the next draw starts on the wrong row. Three slots
    // give 4 with the header and 6 with counters and status.
    size_t rows = shown + 1;
    if (shown < slots.size()) {
        text += "\r\x1b[2K" + format("... %zu more slots (a taller terminal shows them)", slots.size() - shown) + "\n";
        ++rows;
    }
    text += "\r\x1b[2K" + counters_line(station, width) + "\n";
    text += "\r\x1b[2K" + cut(status, width) + "\n";
    rows += 2;
    // Going from 8 rows to 6 blanks two rows and moves up 2, which leaves the cursor just under
    // the status line, where the next draw counts from.
    if (rows < rows_drawn_) {  // fewer rows than last time: clear the ones left below
        for (size_t i = rows; i < rows_drawn_; ++i)
            text += "\r\x1b[2K\n";
        text += "\x1b[" + std::to_string(rows_drawn_ - rows) + "A";
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    rows_drawn_ = rows;
}

}  // namespace fwbench
