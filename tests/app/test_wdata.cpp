// The write-data file builder against real files: the edge cases of placing records, reading
// sources and stopping, as tables; keys typed through the console as a script would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/console_capture.h"
#include "app/state.h"
#include "app/wdata.h"
#include "support/files.h"
#include "support/intel_hex.h"

namespace {

// The image is 1 Mbyte, filled with 0xFF before any record is placed. Bytes that no record covers
// are expected to keep that value.
constexpr size_t kImage = 0x100000;

// Intel HEX record lines with CR LF.
std::string rec(int type, unsigned offset, const std::vector<uint8_t>& data)
{
    return fwtest::hex_record(type, offset, data) + "\r\n";
}
// The base is given as the record holds it, in units of 16 bytes: seg(0x0800) stands for address
// 0x8000.
std::string seg(unsigned base)
{
    return fwtest::segment_record(base) + "\r\n";
}
const std::string kEnd = fwtest::end_record() + "\r\n";
std::vector<uint8_t> bytes(int n, int first)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    // The values count up by one and would go round after 255, so the order of the bytes can be
    // seen in the image.
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return v;
}

// n bytes first, first + 1, ... from address at.
std::map<uint32_t, uint8_t> run(uint32_t at, int n, int first)
{
    std::map<uint32_t, uint8_t> m;
    for (int i = 0; i < n; ++i)
        m[at + static_cast<uint32_t>(i)] = static_cast<uint8_t>(first + i);
    return m;
}

// Insert keeps the entry already there, so on a shared address the left map wins. The tables join
// only ranges that don't overlap.
std::map<uint32_t, uint8_t> operator+(std::map<uint32_t, uint8_t> a, const std::map<uint32_t, uint8_t>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Gives each test a drive C: made of a temporary directory, with HEX for the sources and OUT for
// the image. What edit() is to do comes from globals: the names in HEXFILE, their number in
// count[6][0], the source directory in HEXDRV and the target in EDITFILE.
class WriteData : public ::testing::Test {
protected:
    void SetUp() override
    {
        drive_ = dir_.path() + "/c";
        ::mkdir(drive_.c_str(), 0777);
        ::mkdir((drive_ + "/HEX").c_str(), 0777);
        ::mkdir((drive_ + "/OUT").c_str(), 0777);
        // This variable maps drive C: to the test's directory, so paths such as C:\HEX end up
        // under it.
        setenv("FWRITER_DRIVE_C", drive_.c_str(), 1);
        set_entry_defaults();
        std::strcpy(EDITFILE, "C:\\OUT\\IMAGE.BIN");
        std::strcpy(HEXDRV, "C:\\HEX");
    }
    // The variable belongs to the whole process and would otherwise point later tests to a
    // directory that is gone.
    void TearDown() override { unsetenv("FWRITER_DRIVE_C"); }

    // The sources in parameter file order; an empty text names a file that is not there.
    void sources(const std::vector<std::string>& texts)
    {
        // Clearing the table first does two jobs: names of an earlier, longer list vanish, and
        // each name copied below gets its end, as memcpy brings no terminator.
        std::memset(HEXFILE, 0, sizeof HEXFILE);
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string name = "SRC" + std::to_string(i) + ".HEX";
            std::memcpy(HEXFILE[i], name.data(), name.size());
            // A missing source is removed and not merely left out, because an earlier call may
            // have written a file of the same name.
            if (!texts[i].empty())
                fwtest::write_file(drive_ + "/HEX/" + name, texts[i]);
            else
                ::unlink((drive_ + "/HEX/" + name).c_str());
        }
        // This is the number of 60 lines, as the parameter file reader would have counted them.
        count[6][0] = static_cast<uint8_t>(texts.size());
    }
    // By default the only key is Enter, which accepts the name in EDITFILE. The screen text is
    // kept in shown_ for later checks and for failure messages.
    int run_edit(const std::string& keys = "\n")
    {
        int result = 99;
        shown_ = screen_.run(keys, [&] { result = edit(); });
        return result;
    }
    std::string image() { return fwtest::read_file(drive_ + "/OUT/IMAGE.BIN"); }

    fwtest::TempDir dir_;
    std::string drive_;
    ConsoleCapture screen_;
    std::string shown_;
};

// Where data records land, and which byte wins.
TEST_F(WriteData, PlacesRecordsAtTheirAddresses)
{
    // Under a segment base the offset wraps at 64 Kbytes: 0x1000 x 16 + 0xFFF8 = 0x1FFF8 takes
    // eight bytes, and the other eight go to 0x10000. Under linear base 1 the same record starts
    // at 0x1FFF8 too but runs on to 0x20007.
    struct Case {
        const char* what;
        // The files are read in this order into one image, so a later file overwrites an earlier
        // one. The base does not carry over from file to file.
        std::vector<std::string> files;
        std::map<uint32_t, uint8_t> expect;  // bytes other than 0xFF in the first Mbyte
    } cases[] = {
        {"only the end record", {kEnd}, {}},
        {"segment base times 16 plus offset", {seg(0x0800) + rec(0, 0x9000, {0x42}) + kEnd}, {{0x11000, 0x42}}},
        {"16 bytes at 0xFFF8 wrap inside the window",
         {seg(0x1000) + rec(0, 0xFFF8, bytes(16, 1)) + kEnd},
         run(0x1FFF8, 8, 1) + run(0x10000, 8, 9)},
        {"16 bytes at 0xFFF0 end at the window end",
         {seg(0x1000) + rec(0, 0xFFF0, bytes(16, 1)) + kEnd},
         run(0x1FFF0, 16, 1)},
        {"later record of a file wins", {rec(0, 0x10, {1, 2}) + rec(0, 0x11, {7}) + kEnd}, {{0x10, 1}, {0x11, 7}}},
        {"later file wins", {rec(0, 0x10, {1, 2}) + kEnd, rec(0, 0x11, {7}) + kEnd}, {{0x10, 1}, {0x11, 7}}},
        {"the segment base starts at 0 in every file",
         {seg(0x1000) + rec(0, 0, {5}) + kEnd, rec(0, 0x20, {6}) + kEnd},
         {{0x10000, 5}, {0x20, 6}}},
        {"types 03 and 05 change nothing",
         {seg(0x0100) + rec(3, 0, {0, 0, 0x38, 0}) + rec(5, 0, {0, 0, 0, 0}) + rec(0, 0, {9}) + kEnd},
         {{0x1000, 9}}},
        {"linear base: upper address times 65536 plus offset",
         {seg(0x0100) + rec(4, 0, {0, 2}) + rec(0, 0x1234, {9}) + kEnd},
         {{0x21234, 9}}},
        {"16 bytes at 0xFFF8 under a linear base run on into the next 64 Kbytes",
         {rec(4, 0, {0, 1}) + rec(0, 0xFFF8, bytes(16, 1)) + kEnd},
         run(0x1FFF8, 16, 1)},
        {"linear base 0 as no address record: the bytes wrap in the first 64 Kbytes",
         {rec(4, 0, {0, 0}) + rec(0, 0xFFFC, bytes(8, 1)) + kEnd},
         run(0xFFFC, 4, 1) + run(0, 4, 5)},
        {"a segment base after a linear one wraps again",
         {rec(4, 0, {0, 3}) + seg(0x1000) + rec(0, 0xFFF8, bytes(16, 1)) + kEnd},
         run(0x1FFF8, 8, 1) + run(0x10000, 8, 9)},
        {"the last 64 Kbytes by a linear base",
         {rec(4, 0, {0, 0x0F}) + rec(0, 0xFFF0, bytes(16, 1)) + kEnd},
         run(0xFFFF0, 16, 1)},
        {"the base starts at 0, segmented, in every file",
         {rec(4, 0, {0, 1}) + rec(0, 0, {5}) + kEnd, rec(0, 0xFFFC, bytes(8, 1)) + kEnd},
         {run(0x10000, 1, 5) + run(0xFFFC, 4, 1) + run(0, 4, 5)}},
        {"a count of 0 places nothing", {rec(0, 0x30, {}) + kEnd}, {}},
        {"a wrong checksum is not looked at", {":0100400055FF\r\n" + kEnd}, {{0x40, 0x55}}},
        {"blank lines, spaces, LF-only lines, no line end at the end",
         {"\r\n  \n" + rec(0, 0x50, {3}) + "\n \r\n" + kEnd.substr(0, kEnd.size() - 2)},
         {{0x50, 3}}},
        {"text after Ctrl-Z is not read",
         {rec(0, 0x60, {4}) + kEnd +
          "\x1a"
          "\tgarbage"},
         {{0x60, 4}}},
        {"a line of 128 characters", {":01007000AA" + std::string(118, '0') + "\r\n" + kEnd}, {{0x70, 0xAA}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ::unlink((drive_ + "/OUT/IMAGE.BIN").c_str());
        sources(k.files);
        // ASSERT leaves the whole test at the first case that fails, as there may be no image to
        // compare. The captured screen text says which message came up.
        ASSERT_EQ(run_edit(), 0) << shown_;
        std::string want(kImage, '\xFF');
        for (const auto& [addr, value] : k.expect)
            want[addr] = static_cast<char>(value);
        const std::string got = image();
        // The size has to be right before the loop, which reads got at each place up to kImage.
        ASSERT_EQ(got.size(), kImage);
        for (size_t i = 0; i < kImage; ++i)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "first difference at " << std::hex << i;
                // One difference is enough, since a shifted image could otherwise report up to a
                // million of them.
                break;
            }
    }
}

// Failures: the code, and what the file holds afterwards (the pre-fill and what came before).
TEST_F(WriteData, RefusesBadSourcesKeepingWhatWasPlaced)
{
    // These three bytes stand in front of each fault, so the image shows that records placed
    // before the stop remain.
    const std::string good = rec(0, 0x10, {1, 2, 3});
    struct Case {
        const char* what;
        std::vector<std::string> files;
        // Code 5 stands for a source that can't be read through to its end record, code 4 for one
        // that can't be opened. The missing second source is met only after the first has been
        // placed.
        int err;
    } cases[] = {
        {"a count of 17", {good + rec(0, 0x40, bytes(17, 0)) + kEnd}, 5},
        {"an end record with a count of 17", {good + ":11000001FF\r\n"}, 5},
        {"a tab before a record", {good + "\t" + kEnd}, 5},
        {"a comment", {good + "; comment\r\n" + kEnd}, 5},
        {"a record shorter than its count", {good + ":0400400001\r\n" + kEnd}, 5},
        {"a record without its type", {good + ":0000000\r\n" + kEnd}, 5},
        {"an upper address past the 1-Mbyte image", {good + rec(4, 0, {0, 0x10}) + rec(0, 0, {1}) + kEnd}, 5},
        {"a line of 129 characters", {good + ":01007000AA" + std::string(119, '0') + "\r\n" + kEnd}, 5},
        {"no end record", {good}, 5},
        {"the file ends inside a record", {good + ":10000000"}, 5},
        {"the second source is missing", {good + kEnd, ""}, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The image is not removed between cases, so the comparison below also needs the pre-fill
        // to overwrite what the case before left.
        sources(k.files);
        ERR = 0;
        EXPECT_EQ(run_edit(), -1);
        EXPECT_EQ(ERR, k.err);
        std::string want(kImage, '\xFF');
        want[0x10] = 1, want[0x11] = 2, want[0x12] = 3;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both Mbyte strings on a
        // failure.
        EXPECT_TRUE(image() == want);
    }

    // A source path longer than its 31-character field is not opened: code 4.
    sources({good + kEnd});
    // A separator is put between directory and name even if the directory already ends in one. The
    // first directory has 22 characters, and "\SRC0.HEX" adds 9 to make 31. The trailing backslash
    // makes it 32.
    struct PathCase {
        const char* hexdrv;
        int result;
    } paths[] = {
        {"C:\\HEX\\..\\HEX\\..\\HEX\\.", 0},     // + "\SRC0.HEX": 31 characters
        {"C:\\HEX\\..\\HEX\\..\\HEX\\.\\", -1},  // 32: refused, though it names the file
    };
    for (const PathCase& k : paths) {
        SCOPED_TRACE(k.hexdrv);
        std::strcpy(HEXDRV, k.hexdrv);
        ERR = 0;
        EXPECT_EQ(run_edit(), k.result);
        EXPECT_EQ(ERR, k.result == 0 ? 0 : 4);
    }
    std::strcpy(HEXDRV, "C:\\HEX");
}

// The name entry and the pre-fill: no line 60, ESC at the name, a typed name, ESC before the
// pre-fill, a file that cannot be made, an existing longer file.
TEST_F(WriteData, NameEntryPrefillAndStopping)
{
    sources({});
    ERR = 0;
    // There are no keys at all here: with no source listed, the call has to fail before it asks
    // for a name.
    EXPECT_EQ(run_edit(""), -1);
    EXPECT_EQ(ERR, 4);
    EXPECT_EQ(shown_.find("Input File-name"), std::string::npos) << "no prompt before code 4";

    sources({rec(0, 0x10, {1}) + kEnd});
    // ESC at the name gives 1, unlike the -1 of a failure, so the caller can tell a cancelled
    // entry from an error.
    EXPECT_EQ(run_edit("ab\x1b"
                       "\x1b"),
              1);  // ESC at the name, ESC to leave code 55
    EXPECT_NE(shown_.find("Input File-name"), std::string::npos);
    // No image has been made so far in this test, so this check must stay ahead of the runs that
    // accept the name.
    EXPECT_FALSE(fwtest::file_exists(drive_ + "/OUT/IMAGE.BIN"));

    // A typed name replaces the one from EDITFILE. The drive and directory are typed in lower case
    // and still lead to OUT, while FILENAME keeps the name as typed.
    EXPECT_EQ(run_edit("c:\\out\\NEW.BIN\n"), 0);
    EXPECT_STREQ(FILENAME, "c:\\out\\NEW.BIN");
    EXPECT_EQ(fwtest::read_file(drive_ + "/OUT/NEW.BIN").size(), kImage);

    // ESC waiting before the first block of the pre-fill: code 46, the file made but empty.
    ::unlink((drive_ + "/OUT/IMAGE.BIN").c_str());
    ERR = 0;
    // Enter accepts the name, and the ESC behind it is already waiting when the pre-fill starts.
    EXPECT_EQ(run_edit("\n\x1b"), -1);
    EXPECT_EQ(ERR, 46);
    EXPECT_TRUE(fwtest::file_exists(drive_ + "/OUT/IMAGE.BIN"));
    EXPECT_EQ(image().size(), 0u);

    // The directory NODIR is never made, so opening the target fails although the source is good.
    std::strcpy(EDITFILE, "C:\\NODIR\\IMAGE.BIN");
    ERR = 0;
    EXPECT_EQ(run_edit(), -1);
    EXPECT_EQ(ERR, 5) << "the pre-fill cannot make the file";
    std::strcpy(EDITFILE, "C:\\OUT\\IMAGE.BIN");

    std::string old(2 * kImage, 'o');
    fwtest::write_file(drive_ + "/OUT/IMAGE.BIN", old);
    sources({seg(0xFFFF) + rec(0, 0x0100, {0x42}) + kEnd});  // 0x1000F0: in the second Mbyte
    EXPECT_EQ(run_edit(), 0);
    // The pre-fill covers the first Mbyte only. An older, longer file is not cut, so its second
    // half must still hold the old bytes around the one placed record.
    std::string want(kImage, '\xFF');
    want += old.substr(kImage);
    want[0x1000F0] = 0x42;
    EXPECT_TRUE(image() == want) << "the second Mbyte stays, a record there is placed";

    ::unlink((drive_ + "/OUT/IMAGE.BIN").c_str());
    // The same source runs again, now without an old file: the pre-fill gives 0x100000 bytes, and
    // the byte at 0x1000F0 then becomes the last one.
    EXPECT_EQ(run_edit(), 0);
    EXPECT_EQ(image().size(), 0x1000F1u) << "a record above 0xFFFFF lengthens the file";
}

}  // namespace
