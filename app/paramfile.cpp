// The parameter file reader: numbered lines "NN:value" of DOS text, read once at start-up.
#include <cstdio>
#include <cstring>

#include "app/keytest.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/dosfile.h"
#include "variant.h"

namespace {

constexpr int kLineMax = 255;  // characters of a line, not counting its line end
constexpr int kPathMax = kPathField - 1;
constexpr int kHexBaseMax = 8;
constexpr char kEsc = 27;

struct ParamRule {
    int number;
    int lines_allowed;
    int spaces;  // spaces the value must hold
};

constexpr ParamRule kRules[] = {
    {20, 1, 0}, {21, 1, 0}, {22, 1, 0}, {23, 1, 0}, {30, 1, 0}, {31, 1, 0},
    {50, 1, 0}, {51, 1, 0}, {52, 1, 0}, {53, 1, 0}, {54, 1, 0},
    {60, 8, 0}, {61, 1, 0}, {62, 8, 1}, {63, 8, 1},
    {70, 1, 0}, {71, 1, 0}, {72, 8, 0},
};

const ParamRule* rule_for(int number)
{
    for (const ParamRule& rule : kRules)
        if (rule.number == number)
            return &rule;
    return nullptr;
}

uint8_t& line_count(int number) { return count[number / 10][number % 10]; }

// Numbers are converted with the standard formatted input; a value that does not convert
// leaves the variable as it was. They are converted at the host's full width and range-checked
// there, so a value too large for its field is refused instead of wrapping into range.
long to_long(const char* value, long current)
{
    std::sscanf(value, "%ld", &current);
    return current;
}

bool in_range(long v, long low, long high) { return v >= low && v <= high; }

bool time_setting(const char* value, int32_t& setting)
{
    long v = to_long(value, setting);
    if (!in_range(v, 1, 1800000))
        return false;
    setting = static_cast<int32_t>(v);
    return true;
}

// A name or a path is stored as text: a NUL byte in it would end the stored name early (a line
// 60 of "\0" would fill a row that reads as empty and ends the source list), so it is refused.
bool holds_nul(const char* value, size_t length) { return std::memchr(value, '\0', length) != nullptr; }

bool copy_path(const char* value, size_t length, char* field)
{
    if (length > static_cast<size_t>(kPathMax) || holds_nul(value, length))
        return false;
    std::memcpy(field, value, length);
    field[length] = '\0';
    return true;
}

// Two hexadecimal numbers separated by the one space, into an entry of the sector table.
void two_hex(const char* value, tg_cw& entry, unsigned long& first, unsigned long& second)
{
    first = static_cast<uint32_t>(entry.cw_adr1);
    second = static_cast<uint32_t>(entry.cw_adr2);
    std::sscanf(value, "%lx %lx", &first, &second);
    entry.cw_adr1 = static_cast<int32_t>(first);
    entry.cw_adr2 = static_cast<int32_t>(second);
}

// An entry of the sector table whose line passed its checks: it takes its kind and the table
// grows by one.
bool append_entry(tg_cw& entry, uint8_t kind)
{
    entry.cw_scw = kind;
    ++SCW_CNT;
    return true;
}

// Checks and stores one value; false when it is refused (code 17).
bool store_value(int number, const char* value, size_t length)
{
    switch (number) {
    case 20: {
        long v = to_long(value, BAUDRATE);
        if (!in_range(v, 75, VARIANT.MAX_BAUD))
            return false;
        BAUDRATE = static_cast<int32_t>(v);
        return true;
    }
    case 21: {
        long v = to_long(value, PARITY);
        if (!in_range(v, 0, 2))
            return false;
        PARITY = static_cast<int16_t>(v == 2 ? 3 : v);
        return true;
    }
    case 22: {
        float v = STOPBIT;
        std::sscanf(value, "%f", &v);
        if (v != 1.0f && v != 1.5f && v != 2.0f)
            return false;
        STOPBIT = v;
        return true;
    }
    case 23: {
        long v = to_long(value, BITLENGTH);
        if (!in_range(v, 5, 8))
            return false;
        BITLENGTH = static_cast<int16_t>(VARIANT.BITLENGTH_CODED ? v - 5 : v);
        return true;
    }
    case 30: {
        long v = to_long(value, TXTIME);
        if (!in_range(v, 1, 1000))
            return false;
        TXTIME = static_cast<int16_t>(v);
        return true;
    }
    case 31: return time_setting(value, TXDELY);
    case 50: return time_setting(value, ACKTIME);
    case 51: return time_setting(value, ENDTIME);
    case 52: return time_setting(value, SECTTIME);
    case 53: return time_setting(value, CLRTIME);
    case 54: return time_setting(value, CHKTIME);
    case 60: {
        if (length > static_cast<size_t>(kHexBaseMax) || holds_nul(value, length))
            return false;
        // The row was cleared at entry; its NUL follows the ".HEX".
        char* row = HEXFILE[line_count(60)];
        std::memcpy(row, value, length);
        std::memcpy(row + length, ".HEX", 4);
        return true;
    }
    case 61: {
        tg_cw& entry = SCW_ADR[SCW_CNT];
        long v = to_long(value, entry.cw_adr1);
        entry.cw_adr1 = static_cast<int32_t>(v);
        if (!in_range(v, 1, 7))
            return false;
        return append_entry(entry, 1);
    }
    case 62: {
        tg_cw& entry = SCW_ADR[SCW_CNT];
        unsigned long address, erase_value;
        two_hex(value, entry, address, erase_value);
        if (address > static_cast<unsigned long>(VARIANT.MAX_ADDR) || erase_value < 1 || erase_value > 0xFFFF)
            return false;
        return append_entry(entry, 2);
    }
    case 63: {
        tg_cw& entry = SCW_ADR[SCW_CNT];
        unsigned long start, end;
        two_hex(value, entry, start, end);
        const unsigned long max = static_cast<unsigned long>(VARIANT.MAX_ADDR);
        if (start > max || end > max || start >= end)
            return false;
        return append_entry(entry, 3);
    }
    case 70:
        return copy_path(value, length, EDITFILE) && copy_path(value, length, FILENAME);
    case 71:
        return copy_path(value, length, HEXDRV);
    case 72: {
        unsigned long v = FULLCHKSUM;
        std::sscanf(value, "%lx", &v);
        if (v > 0xFFFFFFFFul)
            return false;
        FULLCHKSUM = static_cast<uint32_t>(v);
        return true;
    }
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks one parameter line (without its line end) and stores its value; 0 or a message code.
int handle_line(char* buf, size_t length)
{
    if (length < 3 || !is_digit(buf[0]) || !is_digit(buf[1]) || buf[2] != ':')
        return 17;
    const int number = (buf[0] - '0') * 10 + (buf[1] - '0');
    const size_t value_length = length - 3;
    std::memmove(buf, buf + 3, value_length);
    buf[value_length] = '\0';
    if (value_length == 0)
        return 17;
    const ParamRule* rule = rule_for(number);
    if (!rule)
        return 17;
    if (line_count(number) >= rule->lines_allowed)
        return 23;
    int spaces = 0;
    for (size_t i = 0; i < value_length; ++i)
        spaces += buf[i] == ' ';
    if (spaces != rule->spaces)
        return 17;
    if (!store_value(number, buf, value_length))
        return 17;
    ++line_count(number);
    return 0;
}

enum class LineEnd { line_feed, end_of_file, too_long };

// Reads the rest of a line after its first byte into buf; the line end is not stored.
LineEnd read_rest_of_line(int fd, char* buf, size_t& length)
{
    char c;
    while (dos_read(fd, &c, 1) == 1) {
        if (c == '\n')
            return LineEnd::line_feed;
        if (length == static_cast<size_t>(kLineMax))
            return LineEnd::too_long;
        buf[length++] = c;
    }
    return LineEnd::end_of_file;
}

// Drops the rest of a comment line; false when the file ended before its line feed.
bool skip_line(int fd)
{
    char c;
    while (dos_read(fd, &c, 1) == 1)
        if (c == '\n')
            return true;
    return false;
}

int fail(int fd, int code)
{
    if (fd >= 0)
        dos_close(fd);
    ERR = static_cast<int16_t>(code);
    return -1;
}

}  // namespace

int paramtext()
{
    char par[kParFileField];
    if (!parfile_with_extension(par, ".DAT"))
        return fail(-1, 16);
    const int fd = dos_open(par, DosOpen::read_text);
    if (fd < 0)
        return fail(-1, 16);

    const KeyTestsWithoutIdle keys;  // a test for ESC per line, without an idle each
    char buf[kLineMax + 1];
    bool first_line_complete = false;
    for (;;) {
        if (con_key_waiting() && con_read_key() == kEsc)
            return fail(fd, 36);
        char c;
        if (dos_read(fd, &c, 1) != 1)
            break;
        if (c == '\n') {
            first_line_complete = true;
            continue;
        }
        if (c == '#') {
            if (!skip_line(fd)) {
                if (!first_line_complete)
                    return fail(fd, 23);
                break;
            }
            first_line_complete = true;
            continue;
        }
        size_t length = 0;
        buf[length++] = c;
        const LineEnd end = read_rest_of_line(fd, buf, length);
        if (end == LineEnd::too_long)
            return fail(fd, 17);
        if (end == LineEnd::end_of_file && !first_line_complete)
            return fail(fd, 23);
        first_line_complete = true;
        if (const int code = handle_line(buf, length))
            return fail(fd, code);
        if (end == LineEnd::end_of_file)
            break;
    }
    dos_close(fd);
    if (!line_count(20) || !line_count(21) || !line_count(22) || !line_count(23))
        return fail(-1, 23);
    return 0;
}

bool parfile_with_extension(char (&name)[kParFileField], const char* extension)
{
    std::memset(name, 0, sizeof name);
    for (int i = 0; i < 9; ++i) {
        const char c = PARFILE[i];
        if (c == '.') {
            std::memcpy(name + i, extension, 4);
            return true;
        }
        if (c == '\0')
            return false;
        name[i] = c;
    }
    return false;
}
