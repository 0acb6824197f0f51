// The source record reader: Intel HEX records of types 00, 01, 02 and 04.
#include "app/hexrec.h"

#include <cstring>

namespace {

constexpr int kMaxDataBytes = 16;
constexpr int kHeadText = 8;      // count, load offset and type
constexpr int kSegmentText = 12;  // an address record's text: head and four digits
// The highest upper address of an extended linear address record whose base is also a segment
// base (at most 0xFFFF x 16): 0xF0000, the last 64 Kbytes of the 1-Mbyte image.
constexpr uint16_t kHighestUpperAddress = 0x000F;

// The value of one character: up to "9" its code minus 48, any other its code minus 55, after
// lower-case letters are made upper-case; both modulo 256. A table, as a megabyte of records
// passes two million characters through it.
struct DigitValues {
    uint8_t value[256];
    constexpr DigitValues() : value{}
    {
        for (int i = 0; i < 256; ++i) {
            int c = (i >= 'a' && i <= 'z') ? i - 'a' + 'A' : i;
            value[i] = static_cast<uint8_t>(c <= '9' ? c - 48 : c - 55);
        }
    }
};
constexpr DigitValues kDigits;

uint8_t digit_value(uint8_t c)
{
    return kDigits.value[c];
}

uint16_t pair_at(const uint8_t* text)
{
    return cv_bin(static_cast<uint16_t>(text[0] << 8 | text[1]));
}

}  // namespace

uint16_t cv_bin(uint16_t dt)
{
    const uint8_t high = digit_value(static_cast<uint8_t>(dt >> 8));
    const uint8_t low = digit_value(static_cast<uint8_t>(dt & 0xFF));
    return static_cast<uint16_t>(16 * high + low);
}

int HexReader::get_rec(uint8_t* buf, int32_t* addr, int16_t* blen, int tlen)
{
    lad = 0;
    if (tlen < 2)
        return -1;
    const uint16_t n = pair_at(buf);
    if (n > kMaxDataBytes)
        return -1;
    if (tlen < kHeadText)
        return -1;
    // Only the second digit of the type field is looked at.
    switch (buf[7] - '0') {
    case 1: return 2;
    case 2:
        if (tlen < kSegmentText)
            return -1;
        pa = static_cast<uint16_t>(256 * pair_at(buf + 8) + pair_at(buf + 10));
        pa_linear = false;
        return 0;
    case 4: {
        // Extended linear address: the base is the upper address x 65536, kept in pa as the
        // segment base that names it.
        if (tlen < kSegmentText)
            return -1;
        const uint16_t upper = static_cast<uint16_t>(256 * pair_at(buf + 8) + pair_at(buf + 10));
        if (upper > kHighestUpperAddress)
            return -1;
        pa = upper << 12;
        // Upper address 0 is the base a file without address records has, and such a file's
        // records wrap in their 64 Kbytes as they always did.
        pa_linear = upper != 0;
        return 0;
    }
    case 0: break;
    default: return 0;
    }
    if (tlen < kHeadText + 2 * n)
        return -1;
    // The load offset is a 16-bit field: digits that are not hexadecimal cannot take it past
    // its segment window.
    lad = static_cast<uint16_t>(256 * pair_at(buf + 2) + pair_at(buf + 4));
    uint8_t bufd[kRecordText];
    std::memcpy(bufd, buf + kHeadText, 2 * n);
    for (int i = n - 1; i >= 0; --i)
        buf[i] = static_cast<uint8_t>(pair_at(bufd + 2 * i));
    *blen = static_cast<int16_t>(n);
    *addr = pa * 16 + lad;
    return 1;
}
