/*
 * Turns raw terminal output into the text it shows by one pass that copies text and skips escape
 * sequences. It stops at an incomplete sequence, so the result for a longer output begins with the
 * result for a shorter one, and offsets into it stay valid as output grows. The clear-screen
 * helpers need raw text, as the pass removes what they search for.
 */
#include "support/screen_text.h"

namespace fwtest {

std::string strip_control_sequences(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size());
    const size_t n = raw.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '\r') {
            if (i + 1 == n)
                break;  // may be the first half of CR LF
            if (raw[i + 1] == '\n') {
                out += '\n';
                i += 2;
            } else {
                out += '\r';
                ++i;
            }
            continue;
        }
        if (c != 0x1b) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        unsigned char kind = static_cast<unsigned char>(raw[i + 1]);
        size_t j = i + 2;
        if (kind == '[') {
            // Parameters lie below 0x40, so in ESC [ 0 ; 9 7 m the scan passes "0;97" and ends at
            // 'm'.
            while (j < n && !(raw[j] >= 0x40 && raw[j] <= 0x7e))
                ++j;
            if (j >= n)
                break;
            i = j + 1;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
            bool done = false;
            while (j < n) {
                if (raw[j] == '\a') {
                    done = true;
                    ++j;
                    break;
                }
                if (raw[j] == 0x1b && j + 1 < n && raw[j + 1] == '\\') {
                    done = true;
                    j += 2;
                    break;
                }
                ++j;
            }
            // Unterminated string: its text so far is withheld, not shown.
            if (!done)
                break;
            i = j;
        } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#' || kind == '%') {
            if (j >= n)
                break;
            // One byte follows these, as the B in ESC ( B.
            i = j + 1;
        } else {
            i += 2;  // ESC 7, ESC 8, ESC =, ESC >, ESC M ...
        }
    }
    return out;
}

static const char kClear[] = "\x1b[2J";

std::string after_last_clear(const std::string& raw)
{
    size_t pos = raw.rfind(kClear);
    if (pos == std::string::npos)
        return raw;
    // sizeof counts the closing NUL, hence the 1 taken off.
    return raw.substr(pos + sizeof kClear - 1);
}

bool has_clear_screen(const std::string& raw)
{
    return raw.find(kClear) != std::string::npos;
}

}  // namespace fwtest
