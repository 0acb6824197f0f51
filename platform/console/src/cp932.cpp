/*
 * Turns text into UTF-8 one byte at a time, with the caller's decoder holding a lead byte between
 * calls. A lead byte by itself yields no output; the next call completes the pair through iconv.
 * ASCII and the half-width range are computed directly, and what cannot be converted becomes
 * U+FFFD.
 */
#include "platform/cp932.h"

#include <iconv.h>

namespace {

size_t put_utf8(unsigned code, char* out)
{
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xc0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3f));
        return 2;
    }
    out[0] = static_cast<char>(0xe0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
}

constexpr unsigned replacement = 0xfffd;

bool is_lead(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc);
}
bool is_trail(unsigned char b)
{
    return b >= 0x40 && b <= 0xfc && b != 0x7f;
}

// The double-byte characters come from the C library's own table.
size_t double_byte(unsigned char lead, unsigned char trail, char* out)
{
    static iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        char* in_p = in;
        size_t in_left = 2;
        char* out_p = out;
        size_t out_left = cp932_max_out;
        // Puts the shared descriptor back in its initial state, so that an earlier failed pair
        // cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1) && in_left == 0)
            return static_cast<size_t>(out_p - out);
    }
    return put_utf8(replacement, out);
}

}  // namespace

size_t cp932_to_utf8(Cp932Decoder& decoder, unsigned char byte, char* out)
{
    size_t n = 0;
    if (decoder.lead) {
        unsigned char lead = decoder.lead;
        decoder.lead = 0;
        if (is_trail(byte))
            return double_byte(lead, byte, out);
        // The current byte is not used up here but decoded below as well: 0x81 then 0x0A gives
        // U+FFFD and a newline, four bytes in all.
        n = put_utf8(replacement, out);  // a lead byte without its second byte
    }
    if (byte < 0x80) {
        out[n] = static_cast<char>(byte);
        return n + 1;
    }
    // For example, 0xB1 gives 0xff61 + 0x10 = U+FF71, three bytes.
    if (byte >= 0xa1 && byte <= 0xdf)  // half-width katakana and punctuation, 0xA5 the middle dot
        return n + put_utf8(0xff61 + (byte - 0xa1), out + n);
    if (is_lead(byte)) {
        decoder.lead = byte;
        return n;
    }
    return n + put_utf8(replacement, out + n);
}
