// The parameter file reader against its line rules, for the limits of the deliverable under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "app/shell.h"
#include "app/state.h"
#include "support/files.h"
#include "variant.h"

namespace {

const std::string kLine = "20:9600\n21:2\n22:1\n23:8\n";

// Each test runs in a temporary directory of its own, with the globals reset, because the reader
// opens its file by a relative name and leaves its results in global state.
class ParamFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // No keys: the key test reads an empty, ended standard input.
        int null_fd = open("/dev/null", O_RDONLY);
        // Descriptor 0 is replaced for the whole process, so a key test made while reading can't
        // pick up what is typed at the terminal running the tests.
        dup2(null_fd, 0);
        close(null_fd);
        reset_state();
    }
    void reset_state()
    {
        reset_program_state();
        // The name ends in PRM while read() writes LINE1.DAT: the reader swaps the extension, as
        // the test of command line names shows.
        std::strcpy(PARFILE, "LINE1.PRM");
    }
    void write(const std::string& name, const std::string& content)
    {
        // Binary mode and an explicit length carry CR LF, Ctrl-Z and NUL bytes into the file
        // unchanged, which several cases rely on.
        FILE* f = std::fopen(name.c_str(), "wb");
        // A failed ASSERT leaves only this helper. The calling test goes on and then fails on the
        // reader's result.
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // 0 when accepted, else the message code.
    int read(const std::string& content)
    {
        write("LINE1.DAT", content);
        // Clearing the code first makes sure that a value seen afterwards was set by this read.
        ERR = 0;
        return paramtext() == 0 ? 0 : ERR;
    }
    fwtest::TempDir dir_;
};

// These two limits differ between deliverables, so the cases at the edge pick their expected code
// by them. 51200 baud is taken by all, while 57600 needs the wide limit.
constexpr bool kWideBaud = VARIANT.MAX_BAUD == 115200;
constexpr bool kWideAddr = VARIANT.MAX_ADDR == 0x1FFFFF;

struct LineCase {
    const char* content;  // added after the four line settings unless it starts with "!"
    // Code 17 means a line that can't be taken, such as an unknown number or a value out of range.
    // Code 23 means a line missing or given too often. The count is judged before the value: a
    // second "20:ABC" gives 23, not 17.
    int expected;
    // Looks at the globals after an accepted file. Left empty, the result code alone is tested.
    std::function<bool()> check = nullptr;
};

TEST_F(ParamFile, LinesAndValueRanges)
{
    const LineCase cases[] = {
        {"", 0},
        {"!20:9600\n21:2\n22:1\n", 23},
        {"!20:74\n21:2\n22:1\n23:8\n", 17},
        {"!20:115201\n21:2\n22:1\n23:8\n", 17},
        {"!20:75\n21:2\n22:1\n23:8\n", 0, [] { return BAUDRATE == 75; }},
        {"!20:115200\n21:2\n22:1\n23:8\n", kWideBaud ? 0 : 17},
        {"!20:57600\n21:2\n22:1\n23:8\n", kWideBaud ? 0 : 17},
        {"!20:51200\n21:2\n22:1\n23:8\n", 0},
        {"!20:9600XYZ\n21:2\n22:1\n23:8\n", 0, [] { return BAUDRATE == 9600; }},
        {"!20:ABC\n21:2\n22:1\n23:8\n", 17},
        {"!20:4294967371\n21:2\n22:1\n23:8\n", 17},
        {"!20: 9600\n21:2\n22:1\n23:8\n", 17},
        {"", 0, [] { return PARITY == 3 && STOPBIT == 1.0f; }},
        {"!20:9600\n21:0\n22:1\n23:8\n", 0, [] { return PARITY == 0 && BAUDRATE == 9600; }},
        {"!20:9600\n21:1\n22:1\n23:8\n", 0, [] { return PARITY == 1; }},
        {"!20:9600\n21:3\n22:1\n23:8\n", 17},
        {"!20:9600\n21:2\n22:1.5\n23:8\n", 0, [] { return STOPBIT == 1.5f; }},
        {"!20:9600\n21:2\n22:2.0\n23:8\n", 0, [] { return STOPBIT == 2.0f; }},
        {"!20:9600\n21:2\n22:1.25\n23:8\n", 17},
        {"", 0, [] { return BITLENGTH == (VARIANT.BITLENGTH_CODED ? 3 : 8); }},
        {"!20:9600\n21:2\n22:1\n23:5\n", 0, [] { return BITLENGTH == (VARIANT.BITLENGTH_CODED ? 0 : 5); }},
        {"!20:9600\n21:2\n22:1\n23:4\n", 17},
        {"5:1\n", 17},
        {"99:1\n", 17},
        {"2X:1\n", 17},
        {"20:9600\n", 23},
        {"20:ABC\n", 23},
        {"30:ABC\n", 0, [] { return TXTIME == 10; }},
        {"30:1000\n", 0, [] { return TXTIME == 1000; }},
        {"30:0\n", 17},
        {"30:70000\n", 17},
        {"30:\n", 17},
        {"31:1800000\n", 0, [] { return TXDELY == 1800000; }},
        {"31:1800001\n", 17},
        {"50:1\n51:2\n52:3\n53:4\n54:5\n", 0,
         [] { return ACKTIME == 1 && ENDTIME == 2 && SECTTIME == 3 && CLRTIME == 4 && CHKTIME == 5; }},
        {"", 0,
         [] {
             return TXDELY == 0 && ACKTIME == 600000 && ENDTIME == 600000 && SECTTIME == 1000 && CLRTIME == 600000 &&
                    CHKTIME == 600000 && std::strcmp(EDITFILE, "a:\\CHAR") == 0 &&
                    std::strcmp(FILENAME, "a:\\CHAR") == 0 && std::strcmp(HEXDRV, "a:\\") == 0;
         }},
        {"60:ABCDEFGH\n60:AB.X\n", 0,
         [] { return std::strcmp(HEXFILE[0], "ABCDEFGH.HEX") == 0 && std::strcmp(HEXFILE[1], "AB.X.HEX") == 0; }},
        {"60:ABCDEFGHI\n", 17},
        {"60:A B\n", 17},
        {"60:A\n60:B\n60:C\n60:D\n60:E\n60:F\n60:G\n60:H\n", 0, [] { return count[6][0] == 8; }},
        {"60:A\n60:B\n60:C\n60:D\n60:E\n60:F\n60:G\n60:H\n60:I\n", 23},
        {"61:0\n", 17},
        {"61:8\n", 17},
        {"61:7\n", 0, [] { return SCW_ADR[0].cw_scw == 1 && SCW_ADR[0].cw_adr1 == 7 && SCW_CNT == 1; }},
        {"61:7\n61:3\n", 23},
        {"62:0  1\n", 17},
        {"62:0\n", 17},
        {"62:0 0\n", 17},
        {"62:0 FFFF\n", 0, [] { return SCW_ADR[0].cw_scw == 2 && SCW_ADR[0].cw_adr2 == 0xFFFF; }},
        {"62:0 10000\n", 17},
        {"62:200000 1\n", 17},
        {"62:100000 1\n", kWideAddr ? 0 : 17},
        {"62:0x12345 0x10\n", 0, [] { return SCW_ADR[0].cw_adr1 == 0x12345 && SCW_ADR[0].cw_adr2 == 0x10; }},
        {"63:0\n", 17},
        {"63:100 100\n", 17},
        {"63:0 1FFFFF\n", kWideAddr ? 0 : 17},
        {"63:0 FFFFF\n", 0, [] { return SCW_ADR[0].cw_scw == 3 && SCW_ADR[0].cw_adr2 == 0xFFFFF; }},
        {"63:0 10000\n63:10000 20000\n63:20000 30000\n63:30000 40000\n63:40000 50000\n63:50000 60000\n"
         "63:60000 70000\n63:70000 80000\n63:80000 90000\n",
         23},
        {"61:4\n62:0 10\n63:0 10000\n62:10000 1\n", 0,
         [] {
             return SCW_CNT == 4 && SCW_ADR[0].cw_scw == 1 && SCW_ADR[1].cw_scw == 2 && SCW_ADR[2].cw_scw == 3 &&
                    SCW_ADR[3].cw_scw == 2 && SCW_ADR[3].cw_adr1 == 0x10000 && SCW_ADR[4].cw_scw == 0;
         }},
        {"72:0012A3F0\n72:DEADBEEF\n", 0, [] { return FULLCHKSUM == 0xDEADBEEF && count[7][2] == 2; }},
        {"72:100000000\n", 17},
        {"72:1\n72:1\n72:1\n72:1\n72:1\n72:1\n72:1\n72:1\n72:1\n", 23},
        {"70:C:\\FLASH\\IMAGE.BIN\n71:C:\\FLASH\n", 0,
         [] {
             return std::strcmp(EDITFILE, "C:\\FLASH\\IMAGE.BIN") == 0 &&
                    std::strcmp(FILENAME, "C:\\FLASH\\IMAGE.BIN") == 0 && std::strcmp(HEXDRV, "C:\\FLASH") == 0;
         }},
        {"#comment 20:x\n\n20:1\n", 23},
        {"!#first\n\n20:9600\n21:2\n#middle\n22:1\n23:8\n#last", 0},
        {"!20:9600\r\n21:2\r\n22:1\r\n23:8\r\n71:C:\\A#B\r\n", 0, [] { return std::strcmp(HEXDRV, "C:\\A#B") == 0; }},
        {"!20:9600\n21:2\n22:1\n23:8", 0, [] { return BITLENGTH == (VARIANT.BITLENGTH_CODED ? 3 : 8); }},
        {"!20:9600\n21:2\n22:1\n23:8\n\x1a"
         "99:bad\n",
         0},
        {"!20:9600\n21:2\n22:1\x1a\n23:8\n", 23},
        {"!", 23},
        {"!20:9600", 23},
        {"!#only a comment", 23},
        {"!\n20:9600\n21:2\n22:1\n23:8", 0},
    };
    for (const LineCase& c : cases) {
        // Counts and values live in globals, so each case starts from a reset and can't lean on
        // the one before.
        reset_state();
        // The leading "!" is a mark for this table and is cut off before writing. A lone "!"
        // therefore makes an empty file.
        const std::string content = c.content[0] == '!' ? std::string(c.content + 1) : kLine + c.content;
        SCOPED_TRACE(::testing::Message() << "file: \"" << content << "\"");
        EXPECT_EQ(read(content), c.expected);
        // A refused file may have stored some of its lines already, so the values are looked at
        // only after acceptance.
        if (c.check && c.expected == 0) {
            EXPECT_TRUE(c.check());
        }
    }
}

// The line's settings change only with a file accepted whole: a refused file, whatever line
// settings it holds, leaves the line as the last accepted file set it, also across a fresh start
// of the application's state.
TEST_F(ParamFile, RefusedFileLeavesTheLineAsItWas)
{
    const auto line = [] { return std::tuple(BAUDRATE, PARITY, STOPBIT, BITLENGTH); };
    ASSERT_EQ(read("20:9600\n21:1\n22:2\n23:7\n"), 0);
    const auto accepted = line();
    for (const char* refused :
         {"20:19200\n21:2\n22:1\n23:8\n30:0\n", "20:19200\n21:2\n22:1.5\n", "20:19200\n21:0\n22:1\n23:5\n99:1\n"}) {
        SCOPED_TRACE(refused);
        reset_state();
        EXPECT_NE(read(refused), 0);
        EXPECT_EQ(line(), accepted);
    }
}

TEST_F(ParamFile, OverlongLinesAndPathsAreRefusedWithoutOverrun)
{
    // 65 characters is the longest path taken. One more is refused with 17 and not cut to fit.
    const std::string path65(65, 'P');
    // A line may hold 255 characters: "72:" and 252 digits just fit. Comment lines are free of
    // this limit, as the one of 1001 characters is accepted.
    struct {
        std::string extra;
        int expected;
    } cases[] = {
        {"70:" + path65 + "\n", 0},
        {"70:" + path65 + "Q\n", 17},
        {"71:" + path65 + "\n", 0},
        {"71:" + path65 + "Q\n", 17},
        {"#" + std::string(1000, 'c') + "\n", 0},
        {"72:" + std::string(252, '0') + "\n", 0},   // 255 characters
        {"72:" + std::string(253, '0') + "\n", 17},  // 256 characters
        {"72:" + std::string(5000, '0') + "\n", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.substr(0, 20));
        reset_state();
        EXPECT_EQ(read(kLine + c.extra), c.expected);
        // The lengths are checked after refused files too, since an overlong path must not be left
        // in the field either.
        EXPECT_LE(std::strlen(EDITFILE), 65u);
        EXPECT_LE(std::strlen(HEXDRV), 65u);
    }
    reset_state();
    // The loop ended on other cases, so the longest path is read once more to compare every
    // character and not just its length.
    EXPECT_EQ(read(kLine + "70:" + path65 + "\n"), 0);
    EXPECT_EQ(std::string(EDITFILE), path65);
}

// A NUL byte would cut a stored name or path short: the text lines refuse it, the number lines
// stop converting there as at any other character that does not fit.
TEST_F(ParamFile, NulBytesInNamesAndPathsAreRefused)
{
    using namespace std::string_literals;
    // The s suffix keeps the length of each literal. Without it the conversion to std::string
    // would stop at the first NUL and the cases would lose what they test.
    struct {
        std::string extra;
        int expected;
    } cases[] = {
        {"60:\0\n"s, 17},
        {"60:A\0B\n"s, 17},
        {"60:A\x01\0\0\0B.X\n"s, 17},
        {"70:C:\\FL\0ASH\n"s, 17},
        {"71:\0\n"s, 17},
        {"30:20\0"
         "99\n"s,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        reset_state();
        EXPECT_EQ(read(kLine + c.extra), c.expected);
        // No case may leave a name or a drive behind: the refused lines must not store the part in
        // front of the NUL.
        EXPECT_EQ(HEXFILE[0][0], '\0');
        EXPECT_STREQ(HEXDRV, "a:\\");
    }
    // This looks at what the last case of the table left, so the line with "30:20" has to stay
    // last. The digits after the NUL are not read: 20, not 2099.
    EXPECT_EQ(TXTIME, 20);
}

TEST_F(ParamFile, FileNameFromTheCommandLine)
{
    write("LINE1.DAT", kLine);
    write("LONGNAME.DAT", kLine);
    // What follows the dot does not matter: "LINE1.PRM", "LINE1." and "LINE1.DAT" all lead to
    // LINE1.DAT. Without a dot, or without a file of that name, the result is code 16.
    struct {
        const char* parfile;
        int expected;
    } cases[] = {
        {"LINE1.PRM", 0}, {"LINE1.", 0},     {"LINE1.DAT", 0},    {"LINE1", 16},
        {"", 16},         {"LONGNAME.X", 0}, {"LONGNAMES.X", 16}, {"OTHER.DAT", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parfile);
        reset_state();
        // strncpy copies at most one byte less than the field, so the last byte stays the zero set
        // here and the name is always terminated.
        std::memset(PARFILE, 0, sizeof PARFILE);
        std::strncpy(PARFILE, c.parfile, sizeof PARFILE - 1);
        ERR = 0;
        EXPECT_EQ(paramtext() == 0 ? 0 : ERR, c.expected);
    }
}

}  // namespace
