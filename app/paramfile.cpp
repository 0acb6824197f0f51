// The parameter file reader: numbered lines "NN:value" of DOS text, read once at start-up.
#include <cstdio>
#include <cstring>
#include <variant>

#include "app/keytest.h"
#include "app/message_codes.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/dosfile.h"
#include "variant.h"

namespace {

constexpr int kLineMax = 255;  // characters of a line, not counting its line end
constexpr int kPathMax = kPathField - 1;
constexpr int kHexBaseMax = 8;

uint8_t& line_count(int number)
{
    return count[number / 10][number % 10];
}

// Numbers are converted with the standard formatted input; a value that does not convert
// leaves the variable as it was. They are converted at the host's full width and range-checked
// there, so a value too large for its field is refused instead of wrapping into range.
long to_long(const char* value, long current)
{
    std::sscanf(value, "%ld", &current);
    return current;
}

// The accepted values of a number, or the accepted lengths of a name.
struct Range {
    long low = 0, high = 0;
    bool holds(long v) const { return v >= low && v <= high; }
    bool holds(unsigned long v) const
    {
        return v >= static_cast<unsigned long>(low) && v <= static_cast<unsigned long>(high);
    }
};

// How a parameter's value is read, checked and stored.
enum class Form {
    decimal,      // a decimal number within `range`, into a whole-number setting or the parity
    stop_bits,    // 1, 1.5 or 2, into a float setting
    hex,          // a hexadecimal number within `range`, into an unsigned setting
    source_name,  // a name of `range` characters and ".HEX", into the next row of a name table
    path,         // a path of `range` characters, into one text field (and `path_copy`)
    designation,  // a size code within `range`: the next entry of the sector table, kind 1
    erase,        // hexadecimal address within `range` and value within `second`: kind 2
    write,        // hexadecimal start and end within `range`, start below end: kind 3
};

// Where a value goes.
using Field = std::variant<std::monostate, int16_t*, int32_t*, Parity*, uint32_t*, float*, char*,
                           char (*)[kHexFileField], tg_cw*>;

struct ParamRule {
    int number;
    Form form;
    Range range = {};  // not used by stop_bits
    Field field;
    int lines_allowed = 1;
    int spaces = 0;             // spaces the value must hold
    Range second = {};          // erase: the erase value
    char* path_copy = nullptr;  // path: a second field that takes the same path
};

constexpr Range kTimeRange{1, 1800000};
constexpr Range kTableAddress{0, VARIANT.MAX_ADDR};

// Lines 20 to 23 as the file gives them; the line takes them when the whole file is accepted.
LineParameters file_line;

// The own UART's driver writes BITLENGTH into the line control register; the comm kit takes the
// number of data bits.
static_assert(VARIANT.BITLENGTH_CODED == (VARIANT.LINE_DRIVER == LineDriver::own_uart),
              "BITLENGTH_CODED must say whether the deliverable's line is the own UART");

constexpr ParamRule kRules[] = {
    {.number = 20, .form = Form::decimal, .range = {75, VARIANT.MAX_BAUD}, .field = &file_line.bits_per_second},
    {.number = 21, .form = Form::decimal, .range = {0, 2}, .field = &file_line.parity},
    {.number = 22, .form = Form::stop_bits, .field = &file_line.stop_bits},
    {.number = 23, .form = Form::decimal, .range = {5, 8}, .field = &file_line.data_bits},
    {.number = 30, .form = Form::decimal, .range = {1, 1000}, .field = &TXTIME},
    {.number = 31, .form = Form::decimal, .range = kTimeRange, .field = &TXDELY},
    {.number = 50, .form = Form::decimal, .range = kTimeRange, .field = &ACKTIME},
    {.number = 51, .form = Form::decimal, .range = kTimeRange, .field = &ENDTIME},
    {.number = 52, .form = Form::decimal, .range = kTimeRange, .field = &SECTTIME},
    {.number = 53, .form = Form::decimal, .range = kTimeRange, .field = &CLRTIME},
    {.number = 54, .form = Form::decimal, .range = kTimeRange, .field = &CHKTIME},
    {.number = 60,
     .form = Form::source_name,
     .range = {1, kHexBaseMax},
     .field = &HEXFILE[0],
     .lines_allowed = kHexFiles},
    {.number = 61, .form = Form::designation, .range = {1, 7}, .field = &SCW_ADR[0]},
    {.number = 62,
     .form = Form::erase,
     .range = kTableAddress,
     .field = &SCW_ADR[0],
     .lines_allowed = 8,
     .spaces = 1,
     .second = {1, 0xFFFF}},
    {.number = 63, .form = Form::write, .range = kTableAddress, .field = &SCW_ADR[0], .lines_allowed = 8, .spaces = 1},
    {.number = 70, .form = Form::path, .range = {1, kPathMax}, .field = &EDITFILE[0], .path_copy = &FILENAME[0]},
    {.number = 71, .form = Form::path, .range = {1, kPathMax}, .field = &HEXDRV[0]},
    {.number = 72, .form = Form::hex, .range = {0, 0xFFFFFFFF}, .field = &FULLCHKSUM, .lines_allowed = 8},
};

// Every rule's field is of the kind its form stores into.
constexpr bool field_fits_form(const ParamRule& rule)
{
    switch (rule.form) {
    case Form::decimal:
        return std::holds_alternative<int16_t*>(rule.field) || std::holds_alternative<int32_t*>(rule.field) ||
               std::holds_alternative<Parity*>(rule.field);
    case Form::stop_bits: return std::holds_alternative<float*>(rule.field);
    case Form::hex: return std::holds_alternative<uint32_t*>(rule.field);
    case Form::source_name: return std::holds_alternative<char(*)[kHexFileField]>(rule.field);
    case Form::path: return std::holds_alternative<char*>(rule.field);
    case Form::designation:
    case Form::erase:
    case Form::write: return std::holds_alternative<tg_cw*>(rule.field);
    }
    return false;
}

constexpr bool every_field_fits_its_form()
{
    for (const ParamRule& rule : kRules)
        if (!field_fits_form(rule))
            return false;
    return true;
}
static_assert(every_field_fits_its_form());

const ParamRule* rule_for(int number)
{
    for (const ParamRule& rule : kRules)
        if (rule.number == number)
            return &rule;
    return nullptr;
}

template <typename T>
bool store_decimal(const ParamRule& rule, const char* value, T& setting)
{
    const long v = to_long(value, static_cast<long>(setting));
    if (!rule.range.holds(v))
        return false;
    setting = static_cast<T>(v);
    return true;
}

// A name or a path is stored as text: a NUL byte in it would end the stored name early (a line
// 60 of "\0" would fill a row that reads as empty and ends the source list), so it is refused.
bool holds_nul(const char* value, size_t length)
{
    return std::memchr(value, '\0', length) != nullptr;
}

bool acceptable_name(const ParamRule& rule, const char* value, size_t length)
{
    return length <= static_cast<size_t>(rule.range.high) && !holds_nul(value, length);
}

void copy_path(const char* value, size_t length, char* field)
{
    std::memcpy(field, value, length);
    field[length] = '\0';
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

// Checks and stores one value by its rule; false when it is refused (a wrong line).
bool store_value(const ParamRule& rule, const char* value, size_t length)
{
    switch (rule.form) {
    case Form::decimal:
        if (int16_t* const* setting = std::get_if<int16_t*>(&rule.field))
            return store_decimal(rule, value, **setting);
        if (Parity* const* parity = std::get_if<Parity*>(&rule.field))
            return store_decimal(rule, value, **parity);
        return store_decimal(rule, value, *std::get<int32_t*>(rule.field));
    case Form::stop_bits: {
        float& setting = *std::get<float*>(rule.field);
        float v = setting;
        std::sscanf(value, "%f", &v);
        if (v != 1.0f && v != 1.5f && v != 2.0f)
            return false;
        setting = v;
        return true;
    }
    case Form::hex: {
        uint32_t& setting = *std::get<uint32_t*>(rule.field);
        unsigned long v = setting;
        std::sscanf(value, "%lx", &v);
        if (!rule.range.holds(v))
            return false;
        setting = static_cast<uint32_t>(v);
        return true;
    }
    case Form::source_name: {
        if (!acceptable_name(rule, value, length))
            return false;
        // The row was cleared at entry; its NUL follows the ".HEX".
        char* row = std::get<char(*)[kHexFileField]>(rule.field)[line_count(rule.number)];
        std::memcpy(row, value, length);
        std::memcpy(row + length, ".HEX", 4);
        return true;
    }
    case Form::path:
        if (!acceptable_name(rule, value, length))
            return false;
        copy_path(value, length, std::get<char*>(rule.field));
        if (rule.path_copy)
            copy_path(value, length, rule.path_copy);
        return true;
    case Form::designation: {
        tg_cw& entry = std::get<tg_cw*>(rule.field)[SCW_CNT];
        const long v = to_long(value, entry.cw_adr1);
        entry.cw_adr1 = static_cast<int32_t>(v);
        if (!rule.range.holds(v))
            return false;
        return append_entry(entry, 1);
    }
    case Form::erase: {
        tg_cw& entry = std::get<tg_cw*>(rule.field)[SCW_CNT];
        unsigned long address, erase_value;
        two_hex(value, entry, address, erase_value);
        if (!rule.range.holds(address) || !rule.second.holds(erase_value))
            return false;
        return append_entry(entry, 2);
    }
    case Form::write: {
        tg_cw& entry = std::get<tg_cw*>(rule.field)[SCW_CNT];
        unsigned long start, end;
        two_hex(value, entry, start, end);
        if (!rule.range.holds(start) || !rule.range.holds(end) || start >= end)
            return false;
        return append_entry(entry, 3);
    }
    }
    return false;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Checks one parameter line (without its line end) and stores its value; none, or its fault.
MessageCode handle_line(char* buf, size_t length)
{
    if (length < 3 || !is_digit(buf[0]) || !is_digit(buf[1]) || buf[2] != ':')
        return MessageCode::parameter_line_wrong;
    const int number = (buf[0] - '0') * 10 + (buf[1] - '0');
    const size_t value_length = length - 3;
    std::memmove(buf, buf + 3, value_length);
    buf[value_length] = '\0';
    if (value_length == 0)
        return MessageCode::parameter_line_wrong;
    const ParamRule* rule = rule_for(number);
    if (!rule)
        return MessageCode::parameter_line_wrong;
    if (line_count(number) >= rule->lines_allowed)
        return MessageCode::parameter_file_data_wrong;
    int spaces = 0;
    for (size_t i = 0; i < value_length; ++i)
        spaces += buf[i] == ' ';
    if (spaces != rule->spaces)
        return MessageCode::parameter_line_wrong;
    if (!store_value(*rule, buf, value_length))
        return MessageCode::parameter_line_wrong;
    ++line_count(number);
    return MessageCode::none;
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

int fail(int fd, MessageCode code)
{
    if (fd >= 0)
        dos_close(fd);
    return fail_with(code);
}

}  // namespace

int paramtext()
{
    char par[kParFileField];
    if (!parfile_with_extension(par, ".DAT"))
        return fail(-1, MessageCode::parameter_file_not_found);
    const int fd = dos_open(par, DosOpen::read_text);
    if (fd < 0)
        return fail(-1, MessageCode::parameter_file_not_found);
    file_line = {};

    const KeyTestsWithoutIdle keys;  // a test for ESC per line, without an idle each
    char buf[kLineMax + 1];
    bool first_line_complete = false;
    for (;;) {
        if (esc_pressed())
            return fail(fd, MessageCode::esc_at_program_start);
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
                    return fail(fd, MessageCode::parameter_file_data_wrong);
                break;
            }
            first_line_complete = true;
            continue;
        }
        size_t length = 0;
        buf[length++] = c;
        const LineEnd end = read_rest_of_line(fd, buf, length);
        if (end == LineEnd::too_long)
            return fail(fd, MessageCode::parameter_line_wrong);
        if (end == LineEnd::end_of_file && !first_line_complete)
            return fail(fd, MessageCode::parameter_file_data_wrong);
        first_line_complete = true;
        if (const MessageCode code = handle_line(buf, length); code != MessageCode::none)
            return fail(fd, code);
        if (end == LineEnd::end_of_file)
            break;
    }
    dos_close(fd);
    if (!line_count(20) || !line_count(21) || !line_count(22) || !line_count(23))
        return fail(-1, MessageCode::parameter_file_data_wrong);
    line_take_parameters(file_line, VARIANT.BITLENGTH_CODED);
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
