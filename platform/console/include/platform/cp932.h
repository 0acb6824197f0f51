#pragma once
// Code page 932 (the PC's 8-bit set with Shift-JIS double-byte characters) to UTF-8.
#include <cstddef>

struct Cp932Decoder {
    unsigned char lead = 0;  // first byte of a double-byte character waiting for its second
};

// The UTF-8 bytes for one more byte of code page 932 text; at most cp932_max_out bytes.
// ASCII passes unchanged; a byte or pair with no character becomes U+FFFD.
inline constexpr size_t cp932_max_out = 8;
size_t cp932_to_utf8(Cp932Decoder& decoder, unsigned char byte, char* out);
