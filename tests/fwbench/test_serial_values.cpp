// A unit's own value: ADDRESS:FORMAT, the bytes of each format and their limits, the values of a
// counter and of a list, and where the value lies in the parameter file's job: its range, the
// block that holds it, the unit's copy of the parameter file and its expected full checksum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwbench/serial_values.h"
#include "fwbench/unit_image.h"

namespace {

using namespace fwbench;

SerialField field_of(const std::string& text)
{
    SerialField field;
    std::string error;
    EXPECT_TRUE(parse_serial_field(text, field, error)) << text << ": " << error;
    return field;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[4];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(SerialField, AddressAndFormat)
{
    const struct {
        const char* text;
        bool ok;
        uint32_t address;
        uint32_t width;
        const char* shown;
    } cases[] = {
        {"0x1FFF0:u32le", true, 0x1FFF0, 4, "0x1FFF0:u32le"},
        {"1fff0:u32be", true, 0x1FFF0, 4, "0x1FFF0:u32be"},
        {"0:u64le", true, 0, 8, "0x0:u64le"},
        {"0x100:ascii:8", true, 0x100, 8, "0x100:ascii:8"},
        {"0x100:hex:6", true, 0x100, 6, "0x100:hex:6"},
        {"0x100:ascii:19", true, 0x100, 19, "0x100:ascii:19"},
        {"0x100:ascii:20", false, 0, 0, ""},  // more digits than 64 bits hold
        {"0x100:ascii:0", false, 0, 0, ""},
        {"0x100:hex:65", false, 0, 0, ""},
        {"0x100:ascii", false, 0, 0, ""},
        {"0x100:u32le:4", false, 0, 0, ""},
        {"0x100:u16le", false, 0, 0, ""},
        {"0x123456789:u32le", false, 0, 0, ""},
        {"0xZZ:u32le", false, 0, 0, ""},
        {":u32le", false, 0, 0, ""},
        {"0x100", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SerialField field;
        std::string error;
        ASSERT_EQ(parse_serial_field(c.text, field, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("--serial"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(field.address, c.address);
        EXPECT_EQ(field.width(), c.width);
        EXPECT_EQ(field.text(), c.shown);
    }
}

TEST(SerialValues, EachFormatsBytesAndLimits)
{
    const struct {
        const char* field;
        const char* text;
        const char* shown;  // null: refused
        const char* bytes;  // in hex
    } cases[] = {
        {"0:u32le", "1000", "1000", "e8030000"},
        {"0:u32be", "1000", "1000", "000003e8"},
        {"0:u64le", "1000", "1000", "e803000000000000"},
        {"0:u32le", "4294967295", "4294967295", "ffffffff"},
        {"0:u32le", "4294967296", nullptr, ""},
        {"0:u64le", "18446744073709551615", "18446744073709551615", "ffffffffffffffff"},
        {"0:u64le", "18446744073709551616", nullptr, ""},
        {"0:ascii:7", "1000", "0001000", "30303031303030"},
        {"0:ascii:3", "999", "999", "393939"},
        {"0:ascii:3", "1000", nullptr, ""},
        {"0:u32le", "-1", nullptr, ""},
        {"0:u32le", "0x10", nullptr, ""},
        {"0:u32le", "", nullptr, ""},
        {"0:hex:6", "00:1a:2B:3c:4D:5e", "001A2B3C4D5E", "001a2b3c4d5e"},
        {"0:hex:6", "00-1A-2B-3C-4D-5E", "001A2B3C4D5E", "001a2b3c4d5e"},
        {"0:hex:6", "001A2B3C4D5E", "001A2B3C4D5E", "001a2b3c4d5e"},
        {"0:hex:6", "00:1A:2B:3C:4D", nullptr, ""},
        {"0:hex:6", "00:1A:2B:3C:4D:5E:6F", nullptr, ""},
        {"0:hex:6", "00:1A:2B:3C:4D:5", nullptr, ""},
        {"0:hex:6", "00:1A:2B:3C:4D:5G", nullptr, ""},
        {"0:hex:2", "00::1A", nullptr, ""},
        {"0:hex:2", "001A:", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        std::string why;
        const auto value = serial_from_text(field_of(c.field), c.text, why);
        ASSERT_EQ(value.has_value(), c.shown != nullptr) << why;
        if (!value) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(value->text, c.shown);
        EXPECT_EQ(hex(value->bytes), c.bytes);
    }
}

TEST(SerialValues, ACounterHandsOutItsStepsUntilTheFormatIsFull)
{
    const SerialSource counter = SerialSource::counter(field_of("0:u32le"), 4294967290, 3);
    EXPECT_EQ(counter.at(0)->text, "4294967290");
    EXPECT_EQ(counter.at(1)->text, "4294967293");
    EXPECT_FALSE(counter.at(2));  // 4294967296 does not fit
    EXPECT_FALSE(counter.at(UINT64_MAX));
    EXPECT_TRUE(counter.holds("4294967293"));
    EXPECT_FALSE(counter.holds("4294967291"));  // not one of its steps
    EXPECT_FALSE(counter.holds("4294967287"));  // below its start
    EXPECT_STREQ(counter.used_up(), "the serial numbers are used up");
    const SerialSource digits = SerialSource::counter(field_of("0:ascii:2"), 98, 1);
    EXPECT_EQ(digits.at(1)->text, "99");
    EXPECT_FALSE(digits.at(2));
    EXPECT_FALSE(digits.holds("9"));  // "09" is the value of 9
}

TEST(SerialValues, AListIsCheckedLineByLine)
{
    const SerialField mac = field_of("0x10:hex:6");
    SerialSource list;
    std::string error;
    ASSERT_TRUE(SerialSource::list(mac, "00:11:22:33:44:55\r\n\n  00:11:22:33:44:56 \n00:11:22:33:44:57", "MACS",
                                   list, error))
        << error;
    EXPECT_EQ(list.at(0)->text, "001122334455");
    EXPECT_EQ(list.at(2)->text, "001122334457");
    EXPECT_FALSE(list.at(3));
    EXPECT_TRUE(list.holds("001122334456"));
    EXPECT_FALSE(list.holds("001122334458"));
    EXPECT_STREQ(list.used_up(), "the list is used up");

    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"00:11:22:33:44:55\n\n00:11:22:33:44\n", "MACS line 3: \"00:11:22:33:44\" is not 6 bytes in hex"},
        {"00:11:22:33:44:55\n00-11-22-33-44-55\n", "MACS line 2: \"00-11-22-33-44-55\" is given on line 1 already"},
        {"\n\n", "MACS holds no value"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_FALSE(SerialSource::list(mac, r.text, "MACS", list, error));
        EXPECT_EQ(error.find(r.error), 0u) << error;
    }
    EXPECT_FALSE(SerialSource::list(field_of("0:u32le"), "1\n2\n99999999999\n", "NUMBERS", list, error));
    EXPECT_EQ(error.find("NUMBERS line 3:"), 0u) << error;
}

constexpr const char kParameters[] =
    "#job\r\n20:115200\r\n21:2\r\n22:1\r\n23:8\r\n60:PROG\r\n62:0 1\r\n63:0 4000\r\n61:7\r\n"
    "63:1E000 22000\r\n70:C:\\FLASH\\IMAGE.BIN\r\n72:00000001\r\n72:0FD06108\r\n\x1A" "70:IGNORED\r\n";

TEST(UnitImage, TheParameterFilesWriteAsTheWriterReadsIt)
{
    const WriteLayout layout = read_write_layout(kParameters);
    ASSERT_EQ(layout.ranges.size(), 2u);
    EXPECT_EQ(layout.ranges[0].start, 0u);
    EXPECT_EQ(layout.ranges[0].end, 0x4000u);
    EXPECT_EQ(layout.ranges[0].block, 512u);  // the opening designation
    EXPECT_EQ(layout.ranges[1].start, 0x1E000u);
    EXPECT_EQ(layout.ranges[1].block, 8192u);  // line 61 before it
    EXPECT_EQ(layout.data_file, "C:\\FLASH\\IMAGE.BIN");  // what follows the 0x1A is not read
    EXPECT_EQ(layout.line72, 0x0FD06108u);                 // the last line 72 counts
    EXPECT_EQ(unit_image_name(layout), "IMAGE.BIN");
    EXPECT_FALSE(read_write_layout("20:9600\n").has_data_file);
    EXPECT_EQ(unit_image_name(read_write_layout("20:9600\n")), "CHAR");
}

TEST(UnitImage, TheValueLiesInOneRangeOfTheImage)
{
    const WriteLayout layout = read_write_layout(kParameters);
    const struct {
        const char* field;
        size_t image_size;
        bool ok;
        size_t range;
        int64_t before_block;
    } cases[] = {
        {"0x1FFF0:u32le", 0x100000, true, 1, 0x0000},   // 0x1FFF0 - 0x1E000 in 8192-byte blocks
        {"0x20000:u32le", 0x100000, true, 1, 0x2000},
        {"0x3FFC:u32le", 0x100000, true, 0, 0x3E00},   // the last 4 bytes of the first range
        {"0x3FFE:u32le", 0x100000, false, 0, 0},       // two bytes past its end
        {"0x4000:u32le", 0x100000, false, 0, 0},       // between the ranges
        {"0x21FF8:u64le", 0x100000, true, 1, 0x2000},
        {"0x21FF9:u64le", 0x100000, false, 0, 0},
        {"0x1FFF0:u32le", 0x1FFF2, false, 0, 0},       // past the end of a short image
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        SerialPlace place;
        std::string error;
        ASSERT_EQ(place_serial(layout, field_of(c.field), c.image_size, place, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.image_size < 0x100000 ? "beyond the end" : "not inside one write range"),
                      std::string::npos)
                << error;
            continue;
        }
        EXPECT_EQ(place.range, c.range);
        EXPECT_EQ(place.bytes_before_block, c.before_block);
    }
}

// A value is back for another unit only while no byte of its block reached the unit.
TEST(UnitImage, TheBlockHoldingTheValueIsSentOnceAByteOfItIs)
{
    const WriteLayout layout = read_write_layout(kParameters);
    SerialPlace place;
    std::string error;
    ASSERT_TRUE(place_serial(layout, field_of("0x20000:u32le"), 0x100000, place, error)) << error;
    const RangeSum first{0, 0x4000, 0, 0x4000};
    const struct {
        std::vector<RangeSum> ranges;
        bool sent;
    } cases[] = {
        {{}, false},                                         // failed before any range (its erase)
        {{{0, 0x4000, 0, 0x1000}}, false},                   // failed in the range before
        {{first, {0x1E000, 0x22000, 0, 0x2000}}, false},     // up to the block before
        {{first, {0x1E000, 0x22000, 0, 0x2001}}, true},      // a byte of it
        {{first, {0x1E000, 0x22000, 0, 0x4000}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serial_block_sent(place, layout, c.ranges), c.sent) << c.ranges.size();
}

TEST(UnitImage, TheUnitsParameterFileAndChecksum)
{
    const WriteLayout layout = read_write_layout(kParameters);
    EXPECT_EQ(unit_parameter_text(kParameters, "IMAGE.BIN", 0x12345678),
              "#job\r\n20:115200\r\n21:2\r\n22:1\r\n23:8\r\n60:PROG\r\n62:0 1\r\n63:0 4000\r\n61:7\r\n"
              "63:1E000 22000\r\n70:IMAGE.BIN\r\n72:12345678\r\n72:12345678\r\n\x1A" "70:IGNORED\r\n");
    // Without a comparison line 72 stays; without line 70 the copy gets one.
    EXPECT_EQ(unit_parameter_text("20:9600\n72:1", "CHAR", std::nullopt), "20:9600\n72:1\n70:CHAR\n");

    std::string base(0x100, '\x10');
    const SerialField field = field_of("0x80:u32be");
    const auto value = serial_from_number(field, 0x01020304);
    ASSERT_TRUE(value);
    const std::string image = unit_image(base, field, *value);
    EXPECT_EQ(image.size(), base.size());
    EXPECT_EQ(hex(image.substr(0x7F, 6)), "100102030410");
    // Line 72 moves by what the value's bytes add against the base's bytes there.
    EXPECT_EQ(unit_fullsum(byte_sum(base), base, field, *value), byte_sum(image));
    EXPECT_EQ(unit_fullsum(3, base, field, *value), 3u + 10u - 0x40u);  // wraps below zero
}

}  // namespace
