#include "keys.h"

namespace keys {

namespace {

// Final byte of CSI or SS3 without a number: A..D arrows, H/F Home/End, P..S F1..F4.
int scan_for_letter(unsigned char final)
{
    switch (final) {
    case 'A': return scan_up;
    case 'B': return scan_down;
    case 'C': return scan_right;
    case 'D': return scan_left;
    case 'H': return scan_home;
    case 'F': return scan_end;
    case 'P': return scan_f1;
    case 'Q': return scan_f1 + 1;
    case 'R': return scan_f1 + 2;
    case 'S': return scan_f1 + 3;
    default: return 0;
    }
}

// CSI number ~ : the VT220 editing keys and function keys.
int scan_for_number(int number)
{
    switch (number) {
    case 1:
    case 7: return scan_home;
    case 2: return scan_insert;
    case 3: return scan_delete;
    case 4:
    case 8: return scan_end;
    case 5: return scan_page_up;
    case 6: return scan_page_down;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return scan_f1 + (number - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return scan_f1 + 5 + (number - 17);
    default: return 0;
    }
}

Decoded result(int scan, size_t used)
{
    return scan ? Decoded{Seq::key, scan, used} : Decoded{Seq::unknown, 0, used};
}

}  // namespace

Decoded decode_escape(const unsigned char* bytes, size_t n)
{
    if (n < 2)
        return {Seq::incomplete, 0, 0};
    const unsigned char introducer = bytes[1];
    if (introducer != '[' && introducer != 'O')
        return {Seq::not_sequence, 0, 1};
    if (n < 3)
        return {Seq::incomplete, 0, 0};

    // Linux console F1..F5: ESC [ [ A..E
    if (introducer == '[' && bytes[2] == '[') {
        if (n < 4)
            return {Seq::incomplete, 0, 0};
        const unsigned char c = bytes[3];
        return result(c >= 'A' && c <= 'E' ? scan_f1 + (c - 'A') : 0, 4);
    }

    // Parameter and intermediate bytes (0x20..0x3F), then one final byte (0x40..0x7E).
    int number = 0;  // the first parameter; modifiers after ';' do not change the key
    bool in_first = true;
    size_t i = 2;
    for (; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x40 && c <= 0x7e)
            break;
        if (c < 0x20 || c > 0x3f)
            return {Seq::unknown, 0, i};  // not a sequence byte: drop up to it
        if (in_first && c >= '0' && c <= '9')
            number = number < 1000 ? number * 10 + (c - '0') : number;
        else
            in_first = false;
    }
    if (i >= n) {
        if (n >= max_sequence)
            return {Seq::unknown, 0, n};
        return {Seq::incomplete, 0, 0};
    }
    const unsigned char final = bytes[i];
    if (final == '~')
        return result(introducer == '[' ? scan_for_number(number) : 0, i + 1);
    return result(scan_for_letter(final), i + 1);
}

}  // namespace keys
