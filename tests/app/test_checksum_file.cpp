// The checksum file against real files: its name from the parameter file's, its records, the
// tables it walks, and a file that cannot be created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/exchanges.h"
#include "app/state.h"
#include "support/files.h"

namespace {

constexpr uint8_t kDesignation = 1, kErase = 2, kWrite = 3;

// Each test runs inside its own temporary folder, because chksave takes the file name from PARFILE
// and the tests look for the result there.
class ChecksumFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        set_entry_defaults();
        std::strcpy(PARFILE, "LINE1.DAT");
        // ERR is a global that outlives a test, so it is cleared to keep an earlier code 34 from
        // passing for a new one.
        ERR = 0;
    }
    // Leaves the folder before dir_ is destroyed, which happens after TearDown.
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    void table(const std::vector<tg_cw>& entries)
    {
        // Clears what an earlier case left behind; the zero entry after the last one given ends
        // the walk.
        std::memset(SCW_ADR, 0, sizeof SCW_ADR);
        for (size_t i = 0; i < entries.size(); ++i)
            SCW_ADR[i] = entries[i];
    }

    fwtest::TempDir dir_;
    char previous_[4096];
};

// The explicit length keeps the closing zero byte, which is part of the file: 5 characters, 8
// digits and the zero make 14.
const std::string kFull12345678("FULL:12345678\0", 14);

TEST_F(ChecksumFile, RecordsEveryWriteEntryThenTheFullChecksum)
{
    struct Case {
        const char* name;
        std::vector<tg_cw> entries;
        std::string expected;
        int stops_at;  // SCW_CNT afterwards
    };
    // The sum 0xFEDCBA98 is negative as int32_t, so that case also shows that the record prints
    // its bits as unsigned.
    const Case cases[] = {
        {"one write over erased flash",
         {{kWrite, 0, 0x10000, 0x00FF0000}},
         "00000000-00010000:00FF0000\r\n" + kFull12345678,
         1},
        {"designation and erases skipped, hex upper case",
         {{kDesignation, 4, 0, 0},
          {kErase, 0, 0x10, 0},
          {kWrite, 0x1ABC0, 0x1FFFFF, static_cast<int32_t>(0xFEDCBA98)},
          {kErase, 0x20000, 1, 0},
          {kWrite, 0x20000, 0x20001, 0x1FE}},
         "0001ABC0-001FFFFF:FEDCBA98\r\n00020000-00020001:000001FE\r\n" + kFull12345678,
         5},
        {"no write entry: the full checksum alone", {{kErase, 0, 1, 0}}, kFull12345678, 1},
        {"an empty entry ends the table",
         {{kWrite, 0, 1, 1}, {0, 0, 0, 0}, {kWrite, 2, 3, 4}},
         "00000000-00000001:00000001\r\n" + kFull12345678,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table(c.entries);
        FULLCHK = 0x12345678;
        ASSERT_EQ(chksave(), 0);
        EXPECT_EQ(dir_.read("LINE1.SUM"), c.expected);
        EXPECT_EQ(SCW_CNT, c.stops_at);
    }
}

TEST_F(ChecksumFile, AFullTableIsWalkedToItsEnd)
{
    // Every slot is filled, so no empty entry stops the walk and the table's length has to.
    std::vector<tg_cw> entries(kTableEntries, tg_cw{kErase, 0, 1, 0});
    for (int i = 0; i < 8; ++i)
        entries[static_cast<size_t>(9 + i)] = {kWrite, i * 0x100, i * 0x100 + 0x80, i};
    table(entries);
    FULLCHK = static_cast<int32_t>(0x80000001);
    ASSERT_EQ(chksave(), 0);
    const std::string file = dir_.read("LINE1.SUM");
    // A record is three 8-digit numbers, two separators and a line end, 28 bytes; eight of them
    // and the 14-byte full checksum make 238.
    EXPECT_EQ(file.size(), 8 * 28 + 14u);
    EXPECT_EQ(file.substr(7 * 28, 28), "00000700-00000780:00000007\r\n");
    EXPECT_EQ(file.substr(8 * 28), std::string("FULL:80000001\0", 14));
    EXPECT_EQ(SCW_CNT, kTableEntries);
}

TEST_F(ChecksumFile, NamedAfterTheParameterFileWithTheOldFileReplaced)
{
    std::strcpy(PARFILE, "ABC.XYZ");
    // Longer than the new contents, so any part of the old file left standing would show up in the
    // comparison.
    dir_.write("ABC.SUM", std::string(100, 'x'));
    table({});
    FULLCHK = 0x12345678;
    ASSERT_EQ(chksave(), 0);
    EXPECT_EQ(dir_.read("ABC.SUM"), kFull12345678);
}

TEST_F(ChecksumFile, AFileThatCannotBeCreatedIsCode34)
{
    dir_.write("LINE1.SUM/inside", "");  // a folder stands where the file would go
    table({{kWrite, 0, 1, 1}});
    EXPECT_EQ(chksave(), -1);
    EXPECT_EQ(ERR, 34);
}

// The records reach the disk only when the file is closed; a full disk there is a failed save.
TEST_F(ChecksumFile, AFullDiskIsCode34)
{
    // On Linux this device opens normally but fails writes with a disk-full error, so the failure
    // comes after the file was opened, unlike in the test above.
    ASSERT_EQ(symlink("/dev/full", dir_.file("LINE1.SUM").c_str()), 0);
    table({{kWrite, 0, 1, 1}});
    EXPECT_EQ(chksave(), -1);
    EXPECT_EQ(ERR, 34);
}

}  // namespace
