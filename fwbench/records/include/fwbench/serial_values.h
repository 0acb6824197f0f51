#pragma once
// A unit's own value (a serial number, a MAC address, a key) and where it goes in the write-data
// image: ADDRESS:FORMAT, and the values handed out in order, counted up from a start or taken
// from a list. It makes no system call: a list comes as the file's text.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fwbench {

enum class SerialFormat { u32le, u32be, u64le, ascii, hex };

struct SerialField {
    uint32_t address = 0;
    SerialFormat format = SerialFormat::u32le;
    int size = 0;  // ascii: the digits; hex: the bytes

    // The bytes the value takes in the image.
    uint32_t width() const;
    // "0x1FFF0:u32le", as the command line gives it.
    std::string text() const;
};

// ADDRESS:FORMAT, the address in hex (0x optional), FORMAT one of u32le, u32be, u64le, ascii:N
// (N decimal digits, zero-padded, 1 to 19) and hex:N (N bytes, 1 to 64).
bool parse_serial_field(const std::string& argument, SerialField& field, std::string& error);

// A value as it is shown and recorded (a number in decimal, ascii's digits, hex's bytes as
// upper-case hex digits) and the bytes that go into the image.
struct SerialValue {
    std::string text;
    std::string bytes;
};

// The value a number gives; nothing when the format cannot hold it (or is hex).
std::optional<SerialValue> serial_from_number(const SerialField& field, uint64_t number);
// The value a list line gives: a decimal number for the number formats, N bytes in hex for hex:N
// (two digits a byte, optionally with ":", "-" or " " between the bytes). Nothing, with `why`,
// when it does not fit the format.
std::optional<SerialValue> serial_from_text(const SerialField& field, const std::string& text, std::string& why);

// The values a station hands out, in order: position 0, 1, 2 ... until it is used up.
class SerialSource {
public:
    // start, start + step, start + 2 step ... while the format holds them.
    static SerialSource counter(const SerialField& field, uint64_t start, uint64_t step);
    // One value per line of `text` (blank lines skipped, line ends LF or CR LF). False with an
    // `error` that names the file and the line of the first value that does not fit the format,
    // or of a value given twice.
    static bool list(const SerialField& field, const std::string& text, const std::string& name, SerialSource& source,
                     std::string& error);

    const SerialField& field() const { return field_; }
    // The value at `position`; nothing once the source is used up.
    std::optional<SerialValue> at(uint64_t position) const;
    // Whether `text` is one of this source's values (a value given back is handed out again only
    // by a station whose source holds it).
    bool holds(const std::string& text) const;
    // What a slot says when no value is left.
    const char* used_up() const;

private:
    SerialField field_;
    bool from_list_ = false;
    uint64_t start_ = 1, step_ = 1;
    std::vector<SerialValue> list_;
    std::set<std::string> listed_;  // the list's texts
};

}  // namespace fwbench
