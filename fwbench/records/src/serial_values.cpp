/*
 * Parses the place and format of a unit's own value, and makes such values from a counter or a
 * list. parse_serial_field reads the argument into a SerialField; serial_from_number and
 * serial_from_text build a SerialValue, its text and its bytes together. SerialSource hands out
 * values by position through them. The text has one form per value (plain or zero-padded decimal,
 * or upper-case hex without separators), so comparing texts is enough to find duplicates, here and
 * in the station's ledger.
 */
#include "fwbench/serial_values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace fwbench {

namespace {

struct FormatName {
    const char* name;
    SerialFormat format;
    // Whether the format is written with a length, as in ascii:8; the others have a fixed width.
    bool sized;
};
constexpr FormatName kFormats[] = {
    {"u32le", SerialFormat::u32le, false}, {"u32be", SerialFormat::u32be, false},
    {"u64le", SerialFormat::u64le, false}, {"ascii", SerialFormat::ascii, true},
    {"hex", SerialFormat::hex, true},
};
constexpr int kMaxAsciiDigits = 19;  // every 19-digit number fits 64 bits
constexpr int kMaxHexBytes = 64;

// A whole decimal number without sign; nothing when it is not one or does not fit 64 bits.
std::optional<uint64_t> decimal(const std::string& text)
{
    // UINT64_MAX has 20 digits, so longer text is refused early, even when the extra digits are
    // leading zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap: after 1844674407370955161 a digit 5
        // still fits, and a 6 is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

uint64_t max_number(const SerialField& field)
{
    switch (field.format) {
    case SerialFormat::u32le:
    case SerialFormat::u32be: return UINT32_MAX;
    case SerialFormat::u64le: return UINT64_MAX;
    case SerialFormat::ascii: {
        // Ten to the power of the size, less one: size 3 gives 999. At the limit of 19 digits this
        // reaches 10^19, still below 2^64; a twentieth digit would overflow.
        uint64_t limit = 1;
        for (int i = 0; i < field.size; ++i)
            limit *= 10;
        return limit - 1;
    }
    // Hex values are not made from numbers; serial_from_number turns them away before it asks for
    // this limit.
    case SerialFormat::hex: return 0;
    }
    return 0;
}

std::string trimmed(const std::string& text)
{
    // The carriage return is stripped too, so a list with CRLF line ends reads the same.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

uint32_t SerialField::width() const
{
    switch (format) {
    case SerialFormat::u32le:
    case SerialFormat::u32be: return 4;
    case SerialFormat::u64le: return 8;
    case SerialFormat::ascii:
    case SerialFormat::hex: return static_cast<uint32_t>(size);
    }
    return 0;
}

std::string SerialField::text() const
{
    char address_text[16];
    // Together with the format name this gives the form parse_serial_field reads, such as
    // 0x1FFF0:u32le or 0x100:ascii:8.
    std::snprintf(address_text, sizeof address_text, "0x%X", address);
    for (const FormatName& f : kFormats)
        if (f.format == format)
            return std::string(address_text) + ":" + f.name + (f.sized ? ":" + std::to_string(size) : "");
    return address_text;
}

bool parse_serial_field(const std::string& argument, SerialField& field, std::string& error)
{
    // The general message is set up front for the plain failures below; only a bad length replaces
    // it, and success clears it.
    error = "--serial needs ADDRESS:FORMAT (u32le, u32be, u64le, ascii:N or hex:N), as 0x1FFF0:u32le: " + argument;
    const size_t colon = argument.find(':');
    if (colon == std::string::npos)
        return false;
    std::string address = argument.substr(0, colon);
    if (address.size() > 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X'))
        address.erase(0, 2);
    // Checking for one to eight hex digits means that stoul cannot throw, meet a sign or exceed 32
    // bits.
    if (address.empty() || address.size() > 8 ||
        !std::all_of(address.begin(), address.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return false;
    SerialField parsed;
    parsed.address = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    std::string format = argument.substr(colon + 1), size;
    if (const size_t second = format.find(':'); second != std::string::npos) {
        size = format.substr(second + 1);
        format.erase(second);
    }
    const auto known = std::find_if(std::begin(kFormats), std::end(kFormats),
                                    [&](const FormatName& f) { return format == f.name; });
    // Refuses a sized format without its length ("ascii") as well as a fixed one that is given a
    // length ("u32le:4").
    if (known == std::end(kFormats) || known->sized == size.empty())
        return false;
    parsed.format = known->format;
    if (known->sized) {
        const auto n = decimal(size);
        const int most = parsed.format == SerialFormat::ascii ? kMaxAsciiDigits : kMaxHexBytes;
        if (!n || *n < 1 || *n > static_cast<uint64_t>(most)) {
            error = std::string("--serial ") + argument + ": " + known->name + ":N takes N from 1 to " +
                    std::to_string(most);
            return false;
        }
        parsed.size = static_cast<int>(*n);
    }
    // The caller's field is written only here, after all checks have passed.
    field = parsed;
    error.clear();
    return true;
}

std::optional<SerialValue> serial_from_number(const SerialField& field, uint64_t number)
{
    // Gives nothing for a number too large for the field, rather than cutting it: 256 does not fit
    // ascii:2, whose limit is 99.
    if (field.format == SerialFormat::hex || number > max_number(field))
        return std::nullopt;
    SerialValue value;
    value.text = std::to_string(number);
    switch (field.format) {
    case SerialFormat::u32le:
    case SerialFormat::u64le:
        // Lowest byte first: 0x01020304 as u32le becomes 04 03 02 01, while u32be below gives 01
        // 02 03 04.
        for (uint32_t i = 0; i < field.width(); ++i)
            value.bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
        break;
    case SerialFormat::u32be:
        for (int i = 3; i >= 0; --i)
            value.bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
        break;
    case SerialFormat::ascii:
        // Pads with zeros to the full size: 42 in ascii:6 becomes 000042. The count cannot go
        // below zero, as the limit check has shown that the digits fit.
        value.text.insert(0, static_cast<size_t>(field.size) - value.text.size(), '0');
        value.bytes = value.text;
        break;
    case SerialFormat::hex: break;
    }
    return value;
}

std::optional<SerialValue> serial_from_text(const SerialField& field, const std::string& text, std::string& why)
{
    if (field.format != SerialFormat::hex) {
        const auto n = decimal(text);
        // Going through the number gives the text its one form: "007" becomes "7" for u32le and
        // stays "007" for ascii:3.
        if (n && *n <= max_number(field))
            return serial_from_number(field, *n);
        why = field.format == SerialFormat::ascii
                  ? "not a number of at most " + std::to_string(field.size) + " decimal digits"
                  : "not a decimal number from 0 to " + std::to_string(max_number(field));
        return std::nullopt;
    }
    SerialValue value;
    static const char kDigits[] = "0123456789ABCDEF";
    bool whole = true;
    for (size_t i = 0; i < text.size() && whole; i += 2) {
        // One separator may stand before each byte but the first. "AA:BB" reads AA at 0, skips the
        // colon at 2 and reads BB at 3. After a trailing separator no two digits are left, so the
        // text is refused.
        if (!value.bytes.empty() && (text[i] == ':' || text[i] == '-' || text[i] == ' '))
            ++i;
        whole = i + 2 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 1]));
        if (!whole)
            break;
        const int byte = std::stoi(text.substr(i, 2), nullptr, 16);
        value.bytes += static_cast<char>(byte);
        value.text += kDigits[byte >> 4];
        value.text += kDigits[byte & 0xF];
    }
    // A bad digit empties the bytes, so that it ends in the same length error below as a value
    // that is too short or too long.
    if (!whole)
        value.bytes.clear();
    if (value.bytes.size() != static_cast<size_t>(field.size)) {
        why = "not " + std::to_string(field.size) + " bytes in hex (two digits a byte, \":\" or \"-\" between them)";
        return std::nullopt;
    }
    return value;
}

SerialSource SerialSource::counter(const SerialField& field, uint64_t start, uint64_t step)
{
    SerialSource source;
    source.field_ = field;
    source.start_ = start;
    // at divides by the step and holds takes a remainder with it, so it must not be 0.
    source.step_ = step == 0 ? 1 : step;
    return source;
}

bool SerialSource::list(const SerialField& field, const std::string& text, const std::string& name,
                        SerialSource& source, std::string& error)
{
    // Built apart and moved into source at the end; a list with a bad line leaves the caller's
    // source as it was.
    SerialSource made;
    made.field_ = field;
    made.from_list_ = true;
    std::map<std::string, size_t> seen;  // a value's text and its line
    size_t line_number = 0;
    for (size_t from = 0; from < text.size();) {
        // The last line may lack its newline: find then gives npos, and min turns that into the
        // end of the text.
        const size_t end = std::min(text.find('\n', from), text.size());
        // Empty lines are counted too, so the number in an error is the line's place in the text.
        ++line_number;
        const std::string line = trimmed(text.substr(from, end - from));
        from = end + 1;
        if (line.empty())
            continue;
        std::string why;
        const auto value = serial_from_text(field, line, why);
        const std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
        if (!value) {
            error = name + " line " + std::to_string(line_number) + ": \"" + shown + "\" is " + why + " (" +
                    field.text() + ")";
            return false;
        }
        // Compares the normalised text, so "aa:bb" and "AABB" are the same value given twice.
        if (const auto [at, fresh] = seen.emplace(value->text, line_number); !fresh) {
            error = name + " line " + std::to_string(line_number) + ": \"" + shown + "\" is given on line " +
                    std::to_string(at->second) + " already: no two units may get the same value";
            return false;
        }
        made.list_.push_back(*value);
        made.listed_.insert(value->text);
    }
    if (made.list_.empty()) {
        error = name + " holds no value";
        return false;
    }
    source = std::move(made);
    return true;
}

std::optional<SerialValue> SerialSource::at(uint64_t position) const
{
    if (from_list_)
        return position < list_.size() ? std::optional<SerialValue>(list_[position]) : std::nullopt;
    // Tells whether start plus position times step would pass 64 bits, without computing it; the
    // counter then ends instead of wrapping round to numbers already used.
    if (position > (UINT64_MAX - start_) / step_)
        return std::nullopt;
    return serial_from_number(field_, start_ + position * step_);
}

bool SerialSource::holds(const std::string& text) const
{
    if (from_list_)
        return listed_.count(text) != 0;
    const auto n = decimal(text);
    // The lower bound is tested first, so the subtraction cannot wrap. With start 100 and step 5,
    // 110 belongs to the counter and 112 does not.
    if (!n || *n < start_ || (*n - start_) % step_ != 0)
        return false;
    // The value is made again and its text compared, because a number alone is not enough: "7" is
    // no value of an ascii:3 counter, which writes "007".
    const auto value = serial_from_number(field_, *n);
    return value && value->text == text;
}

const char* SerialSource::used_up() const
{
    return from_list_ ? "the list is used up" : "the serial numbers are used up";
}

}  // namespace fwbench
