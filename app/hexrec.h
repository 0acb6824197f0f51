#pragma once
// The source record reader: one Intel HEX record at a time, of the 16-bit segmented form and
// the extended linear address records of the 32-bit form that address the 1-Mbyte image.
#include <cstdint>

// Characters a record line may hold after its ":" (the caller's record field).
inline constexpr int kRecordText = 128;

// Two hexadecimal characters, the first in the high byte of dt, to their value; either case.
// Characters are not validated: other characters give other values, up to 0xFFFF.
uint16_t cv_bin(uint16_t dt);

// The reader of one source file: what it keeps from record to record. A fresh one for each
// source file, so that a base never carries from one file to the next.
struct HexReader {
    // The base of the data records, as a segment: a record's address is pa x 16 + lad.
    int32_t pa = 0;
    // pa came from an extended linear address record of an upper address above 0: the bytes of
    // a data record then run on past offset 0xFFFF into the next 64 Kbytes, where under a
    // segment base (or the linear base 0) they wrap in its window.
    bool pa_linear = false;
    // The load offset of the last data record read; 0 after a record of any other type.
    int32_t lad = 0;

    // Decodes the record text buf[0..tlen) (the characters after the ":", without the line
    // end). Results: 1 data record, its bytes now in buf[0..*blen), *addr = pa * 16 + load
    // offset; 2 end-of-file record; 0 extended segment address record (pa = its segment,
    // pa_linear false), extended linear address record (pa = upper address x 4096, so that
    // pa x 16 is the upper address x 65536, pa_linear true) or a record of another type,
    // skipped; -1 bad record: a count above 16, fewer characters than the record's fields need
    // (8 for every record, 12 for an address record, 8 + 2 x count for data), or an upper
    // address above 0x000F (a base past the 1-Mbyte image).
    // lad is 0 after every call but a data record's, which leaves its load offset there.
    int get_rec(uint8_t* buf, int32_t* addr, int16_t* blen, int tlen);
};
