#pragma once
// A second, plain reading of one Intel HEX record text (the characters after the ":"), written
// from the format's rules and not from the record reader, against which the fuzz targets check
// what the reader decoded and what the builder placed. A digit is worth its character's code
// less 48 up to "9" and less 55 above it, after lower case is made upper case (so characters
// that are no digits give other values, as the writer's conversion does); only the second
// character of the type field is looked at.
#include <cstdint>

namespace record_model {

inline unsigned digit(uint8_t c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<uint8_t>(c - 'a' + 'A');
    return static_cast<uint8_t>(c <= '9' ? c - 48 : c - 55);
}

// Two characters as one value; above 0xFF for characters that are no digits.
inline unsigned pair(const uint8_t* text)
{
    return 16 * digit(text[0]) + digit(text[1]);
}

inline uint16_t four(const uint8_t* text)
{
    return static_cast<uint16_t>(256 * pair(text) + pair(text + 2));
}

enum class Kind { bad, data, end, segment, linear, skipped };

struct Record {
    Kind kind = Kind::bad;
    int count = 0;        // data
    uint16_t offset = 0;  // data
    uint8_t data[16] = {};
    uint16_t base = 0;  // segment: the segment; linear: the upper address
};

inline constexpr unsigned kHighestUpperAddress = 0x000F;  // a linear base within the 1-Mbyte image

inline Record read(const uint8_t* text, int length)
{
    Record r;
    if (length < 8 || pair(text) > 16)
        return r;
    r.count = static_cast<int>(pair(text));
    switch (static_cast<int>(text[7]) - '0') {
    case 0:
        if (length < 8 + 2 * r.count)
            return r;
        r.offset = four(text + 2);
        for (int i = 0; i < r.count; ++i)
            r.data[i] = static_cast<uint8_t>(pair(text + 8 + 2 * i));
        r.kind = Kind::data;
        return r;
    case 1: r.kind = Kind::end; return r;
    case 2:
    case 4:
        if (length < 12)
            return r;
        r.base = four(text + 8);
        if (text[7] == '4' && r.base > kHighestUpperAddress)
            return r;
        r.kind = text[7] == '2' ? Kind::segment : Kind::linear;
        return r;
    default: r.kind = Kind::skipped; return r;
    }
}

// The segment base (x 16: the address of offset 0) that an address record sets.
inline int32_t segment_of(const Record& r)
{
    return r.kind == Kind::linear ? int32_t{r.base} << 12 : r.base;
}

}  // namespace record_model
