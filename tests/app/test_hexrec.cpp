// The record reader: hex pairs, record kinds, segment addressing and bad records.
#include "app/hexrec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Both characters of a pair travel in one 16-bit argument. The cases show that letters go on
// counting past F: G is worth 16, so "G0" gives 16 x 16 + 0 = 0x100. A caller can't take a result
// up to 0xFF for granted, as a bad digit is not reported.
TEST(CvBin, ConvertsHexPairsOfEitherCase)
{
    struct Case {
        const char* pair;
        uint16_t value;
    } cases[] = {
        {"00", 0x00}, {"09", 0x09}, {"0A", 0x0A}, {"ff", 0xFF},  {"Ff", 0xFF},
        {"7e", 0x7E}, {"A5", 0xA5}, {"10", 0x10}, {"G0", 0x100},  // not a digit: a value above a byte, not refused
    };
    // The first character goes into the high byte: "7e" is 0x37 and 0x65, passed as 0x3765, and
    // comes back as 0x7E. The shift works in int, so the cast brings the value back to 16 bits.
    for (const Case& k : cases)
        EXPECT_EQ(cv_bin(static_cast<uint16_t>(k.pair[0] << 8 | k.pair[1])), k.value) << k.pair;
}

TEST(GetRec, DecodesEachRecordKind)
{
    const std::string sixteen = "000102030405060708090A0B0C0D0E0F";
    struct Case {
        const char* what;
        std::string text;
        int32_t pa_before;
        int result;
        std::vector<uint8_t> bytes;  // data records
        int32_t addr;                // data records
        int32_t pa_after;
        int32_t lad_after;
    } cases[] = {
        {"16 bytes at offset 0",
         "10000000" + sixteen + "F0",
         0x0100,
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0x1000,
         0x0100,
         0},
        {"count 0", "00123400BA", 0, 1, {}, 0x1234, 0, 0x1234},
        {"lower-case digits, wrong checksum", "02abcd00a5ff00", 0, 1, {0xA5, 0xFF}, 0xABCD, 0, 0xABCD},
        {"segment base plus offset", "0190000055", 0x0800, 1, {0x55}, 0x11000, 0x0800, 0x9000},
        {"no checksum", "0100100042", 0x1000, 1, {0x42}, 0x10010, 0x1000, 0x10},
        {"type field 10 is data", "0100001077", 0, 1, {0x77}, 0, 0, 0},
        {"end of file", "00000001FF", 0x1234, 2, {}, 0, 0x1234, 0},
        {"end of file, no checksum", "00000001", 0, 2, {}, 0, 0, 0},
        {"end of file, any count up to 16", "10000001", 0, 2, {}, 0, 0, 0},
        {"segment base", "020000021000EC", 0, 0, {}, 0, 0x1000, 0},
        {"segment base replaced", "020000022000DC", 0x1234, 0, {}, 0, 0x2000, 0},
        {"type 03 skipped", "0400000300003800C1", 0x0042, 0, {}, 0, 0x0042, 0},
        {"type 05 skipped", "04000005000000CD2A", 0, 0, {}, 0, 0, 0},
        {"count 17", "11000000" + sixteen + "1011", 0, -1, {}, 0, 0, 0},
        {"end record with count 17", "11000001FF", 0, -1, {}, 0, 0, 0},
        {"shorter than its count", "1000000000010203", 0, -1, {}, 0, 0, 0},
        {"one digit short", "0200000000F", 0, -1, {}, 0, 0, 0},
        {"no type", "0000000", 0, -1, {}, 0, 0, 0},
        {"empty line", "", 0, -1, {}, 0, 0, 0},
        {"segment base without its digits", "02000002100", 0x0042, -1, {}, 0, 0x0042, 0},
        // ZZ is worth 0x253; the offset 0x253 x 256 + 0x253 keeps its low 16 bits.
        {"garbage offset stays 16-bit", "01ZZZZ0011", 0, 1, {0x11}, 0x5553, 0, 0x5553},
    };
    for (const Case& k : cases) {
        uint8_t buf[kRecordText];
        std::memset(buf, 0xEE, sizeof buf);
        std::memcpy(buf, k.text.data(), k.text.size());
        HexReader hex{.pa = k.pa_before, .lad = 0x5555};
        int32_t addr = -7;
        int16_t blen = -7;
        const int r = hex.get_rec(buf, &addr, &blen, static_cast<int>(k.text.size()));
        EXPECT_EQ(r, k.result) << k.what;
        EXPECT_EQ(hex.pa, k.pa_after) << k.what;
        EXPECT_EQ(hex.lad, k.lad_after) << k.what;
        if (r == 1) {
            EXPECT_EQ(blen, static_cast<int16_t>(k.bytes.size())) << k.what;
            EXPECT_EQ(addr, k.addr) << k.what;
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + blen), k.bytes) << k.what;
        } else {
            EXPECT_EQ(addr, -7) << k.what << ": addr left alone";
            EXPECT_EQ(blen, -7) << k.what << ": blen left alone";
        }
    }
}

// The two address records set the base of the records after them, each replacing the other;
// the linear one says so, as the bytes of a record then run on past its 64 Kbytes.
TEST(GetRec, AddressRecordsSetTheBase)
{
    struct Case {
        const char* what;
        const char* text;
        int32_t pa_before;
        bool linear_before;
        int result;
        int32_t pa_after;
        bool linear_after;
    } cases[] = {
        {"linear 1: 0x10000", "020000040001F9", 0x0042, false, 0, 0x1000, true},
        {"linear F: 0xF0000, the last 64 Kbytes", "02000004000FEB", 0, false, 0, 0xF000, true},
        {"linear 0 replaces a segment base, and wraps as without address records", "020000040000FA", 0x1234, false, 0,
         0, false},
        {"linear 0 and lower-case digits", "020000040000fa", 0, true, 0, 0, false},
        {"segment replaces a linear base", "020000021000EC", 0x2000, true, 0, 0x1000, false},
        {"linear 10: past the image", "020000040010EA", 0x0042, false, -1, 0x0042, false},
        {"linear FFFF", "02000004FFFFFC", 0x0042, true, -1, 0x0042, true},
        {"linear without its digits", "02000004000", 0x0042, false, -1, 0x0042, false},
        {"type field 14 is linear", "020000140002E8", 0, false, 0, 0x2000, true},
    };
    for (const Case& k : cases) {
        uint8_t buf[kRecordText];
        std::memcpy(buf, k.text, std::strlen(k.text));
        HexReader hex{.pa = k.pa_before, .pa_linear = k.linear_before, .lad = 0x5555};
        int32_t addr = -7;
        int16_t blen = -7;
        EXPECT_EQ(hex.get_rec(buf, &addr, &blen, static_cast<int>(std::strlen(k.text))), k.result) << k.what;
        EXPECT_EQ(hex.pa, k.pa_after) << k.what;
        EXPECT_EQ(hex.pa_linear, k.linear_after) << k.what;
        EXPECT_EQ(hex.lad, 0) << k.what;
    }
    // A data record after a linear base: its address is the base plus its offset.
    const char* linear = "020000040002F8";
    const char* data = "02FFF800A1A2C4";
    uint8_t buf[kRecordText];
    std::memcpy(buf, linear, std::strlen(linear));
    HexReader hex;
    int32_t addr = 0;
    int16_t blen = 0;
    ASSERT_EQ(hex.get_rec(buf, &addr, &blen, static_cast<int>(std::strlen(linear))), 0);
    std::memcpy(buf, data, std::strlen(data));
    ASSERT_EQ(hex.get_rec(buf, &addr, &blen, static_cast<int>(std::strlen(data))), 1);
    EXPECT_EQ(addr, 0x2FFF8);
    EXPECT_EQ(hex.lad, 0xFFF8);
    EXPECT_EQ(blen, 2);
}

}  // namespace
