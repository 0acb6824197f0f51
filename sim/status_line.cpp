/*
 * Turns a view of the target into one line of text and redraws it in place on standard error.
 * show() drops calls that come too soon or would change nothing, and keeps the text it drew, by
 * which finish() knows whether a line stands that still needs its line end. The destructor calls
 * finish() as well.
 */
#include "sim/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace fwsim {

namespace {

std::string hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string bar(std::uint64_t done, std::uint64_t total)
{
    constexpr int kWidth = 20;
    // Capping done at total keeps filled within 0 to 20, so the count of dots cannot go below
    // zero. A total of 0 draws an empty bar instead of dividing by it. 300 of 1024 bytes give 300
    // * 20 / 1024 = 5 marks and 15 dots.
    const int filled = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(done, total) * kWidth / total);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kWidth - filled), '.') + "]";
}

}  // namespace

std::string describe(const TargetView& v)
{
    using Phase = TargetView::Phase;
    std::string text = "fwtarget: ";
    if (v.phase == Phase::no_unit)
        return text + "no unit on the slot: the supply has ended after unit " + std::to_string(v.unit);
    if (v.unit != 0)
        text += "unit " + std::to_string(v.unit) + ": ";
    switch (v.phase) {
    case Phase::off: return text + "switched off (SIGUSR1 switches it on)";
    case Phase::waiting: return text + "waiting for the write-mode request";
    default: break;
    }
    text +=
        "write mode, code " + std::to_string(v.size_code) + " (" + std::to_string(block_size_of(v.size_code)) + " B)";
    switch (v.phase) {
    case Phase::erasing:
        text += ", erasing " + std::to_string(v.erase_blocks) + " block(s) at " + hex(v.erase_address, 6) + "H";
        break;
    case Phase::programming: {
        const std::uint64_t total = v.range_end - v.program_address;
        text += ", programmed " + std::to_string(v.programmed) + "/" + std::to_string(total) + " B from " +
                hex(v.program_address, 6) + "H " + bar(v.programmed, total);
        break;
    }
    case Phase::finishing: text += ", finishing the write"; break;
    case Phase::checksum: text += ", full checksum " + hex(v.checksum.value_or(0), 8) + "H"; break;
    default: break;
    }
    return text;
}

StatusLine::StatusLine(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO)) {}

StatusLine::~StatusLine()
{
    finish();
}

void StatusLine::show(const TargetView& view, Clock::time_point now)
{
    if (!enabled_ || now - last_draw_ < std::chrono::milliseconds(100))
        return;
    std::string text = describe(view);
    if (text == shown_)
        return;
    // The text is kept uncut: a cut copy would differ from describe() at the next call and be
    // redrawn for nothing.
    last_draw_ = now;
    shown_ = text;
    // Cut to the terminal's width: a line that wrapped could not be redrawn in place.
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
        text.resize(size.ws_col - 1u);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
}

void StatusLine::finish()
{
    if (enabled_ && !shown_.empty()) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
        // Makes a second finish(), such as the destructor's, print nothing.
        shown_.clear();
    }
}

}  // namespace fwsim
