#pragma once
// Terminal key sequences to PC keyboard codes.
//
// A terminal sends an extended key (arrows, Home, End, PgUp, PgDn, Ins, Del, F1..F10) as an
// escape sequence; the PC keyboard gives it as 0 followed by a scan code. Both xterm's and the
// Linux console's sequences are understood.
#include <cstddef>

namespace keys {

// PC scan codes of the extended keys.
enum Scan : int {
    scan_f1 = 59,  // F1..F10 are 59..68
    scan_home = 71,
    scan_up = 72,
    scan_page_up = 73,
    scan_left = 75,
    scan_right = 77,
    scan_end = 79,
    scan_down = 80,
    scan_page_down = 81,
    scan_insert = 82,
    scan_delete = 83,
};

enum class Seq {
    incomplete,    // a prefix of a sequence: more bytes are needed to tell
    key,           // a known extended key: scan holds its scan code
    unknown,       // a complete sequence of no key the PC has: dropped
    not_sequence,  // ESC followed by an ordinary byte: a lone ESC
};

struct Decoded {
    Seq kind;
    int scan;     // for Seq::key
    size_t used;  // bytes of the sequence (for key and unknown); 1 for not_sequence
};

// bytes[0] is ESC; n >= 1 bytes are known so far.
Decoded decode_escape(const unsigned char* bytes, size_t n);

// The longest sequence collected before it is given up as unknown.
inline constexpr size_t max_sequence = 16;

}  // namespace keys
