// Menu item 5 of the built deliverables, driven by a script on standard input: random images
// compared byte for byte with what srec_cat and objcopy make of the same Intel HEX, and the
// outcomes an operator sees (name entry, ESC, missing and bad sources, an existing file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/intel_hex.h"
#include "support/maker_driver.h"
#include "support/process.h"
#include "support/pty_peer.h"
#include "support/pty_session.h"

namespace {

using fwtest::end_record;
using fwtest::hex_record;
using fwtest::segment_record;

constexpr size_t kImage = 0x100000;

const char* const kDeliverables[] = {"fwriter13", "fwriter12", "fwriterk", "hhwriter"};

// A sparse image: address -> byte, later writes winning.
using Bytes = std::map<uint32_t, uint8_t>;

// One source file as record lines, and what its data records put where.
struct Source {
    std::vector<std::string> lines;
    Bytes bytes;
};

// Random data in blocks: each block is a segment address record and consecutive data records
// of 1 to 16 bytes, whose offsets run on modulo 0x10000 inside the segment window.
struct BlockPlan {
    bool allow_wrap;      // blocks may start near the end of a window and run past it
    bool type03_records;  // start address records in between (no effect)
    bool no_overlap;      // a block that would meet an earlier one is left out
};

void add_block(Source& src, std::mt19937& rng, unsigned segment, unsigned offset, size_t length)
{
    src.lines.push_back(segment_record(segment));
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min<size_t>(length - done, 1 + rng() % 16);
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) {
            data[i] = static_cast<uint8_t>(rng());
            const unsigned at_offset = (offset + done + i) & 0xFFFF;  // the window wrap
            src.bytes[segment * 16 + at_offset] = data[i];
        }
        src.lines.push_back(hex_record(0, (offset + done) & 0xFFFF, data));
        done += n;
    }
}

Source random_source(std::mt19937& rng, const BlockPlan& plan, int blocks, unsigned avoid_below)
{
    Source src;
    for (int b = 0; b < blocks; ++b) {
        const unsigned segment = static_cast<unsigned>(rng() % 0xF000);
        unsigned offset = static_cast<unsigned>(rng() % 0x10000);
        size_t length = 1 + rng() % 700;
        if (plan.allow_wrap && b % 3 == 0)
            offset = 0xFFFF - static_cast<unsigned>(rng() % 40);  // crosses the window end
        if (!plan.allow_wrap && offset + length > 0x10000)
            length = 0x10000 - offset;
        if (segment * 16 + offset < avoid_below)
            continue;
        bool meets = false;
        for (size_t i = 0; plan.no_overlap && i < length && !meets; ++i)
            meets = src.bytes.count(segment * 16 + ((offset + i) & 0xFFFF)) != 0;
        if (meets)
            continue;
        add_block(src, rng, segment, offset, length);
        if (plan.type03_records && rng() % 4 == 0)
            src.lines.push_back(hex_record(3, 0, {0x12, 0x34, 0x00, 0x10}));
        if (rng() % 5 == 0)
            src.lines.push_back("");  // a blank line between records
    }
    src.lines.push_back(end_record());
    return src;
}

// A second source that rewrites parts of the first one's blocks, with other segment bases
// that name the same addresses.
Source overlapping_source(std::mt19937& rng, const Source& first, int blocks)
{
    Source src;
    std::vector<uint32_t> addrs;
    for (const auto& [a, v] : first.bytes)
        addrs.push_back(a);
    for (int b = 0; b < blocks && !addrs.empty(); ++b) {
        const uint32_t a = addrs[rng() % addrs.size()];
        const unsigned segment = (a >> 4) > 0x0FFF ? (a >> 4) - static_cast<unsigned>(rng() % 0x0FFF) : (a >> 4);
        add_block(src, rng, segment, a - segment * 16, 1 + rng() % 200);
    }
    src.lines.push_back(end_record());
    return src;
}

std::string hex_text(const std::vector<std::string>& lines, bool crlf)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + (crlf ? "\r\n" : "\n");
    return text;
}

// Runs a conversion tool to its end; what it wrote is shown when it fails.
::testing::AssertionResult tool_succeeds(const std::vector<std::string>& argv)
{
    const fwtest::ProcessResult r = fwtest::run_piped(argv, "");
    if (r.status.exited_with(0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << argv[0] << ": " << r.status.describe()
                                         << (r.timed_out ? " (timed out)" : "") << "\n"
                                         << r.out << r.err;
}

std::string first_difference(const std::string& got, const std::string& want)
{
    if (got == want)
        return "";
    char text[160];
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    std::snprintf(text, sizeof text, "sizes %zu and %zu, first difference at 0x%zX (%02X, expected %02X)", got.size(),
                  want.size(), i, i < got.size() ? got[i] & 0xFF : 0, i < want.size() ? want[i] & 0xFF : 0);
    return text;
}

// A run folder: drive C with the sources in C:\HEX and the image in C:\OUT, and a parameter
// file that names them.
class MakeData : public ::testing::Test {
protected:
    void SetUp() override
    {
        drive_c = dir.path() + "/c";
        ::mkdir(drive_c.c_str(), 0777);
        ::mkdir((drive_c + "/hex").c_str(), 0777);  // named in upper case in the parameter file
        ::mkdir((drive_c + "/OUT").c_str(), 0777);
    }
    void write_parameters(const std::vector<std::string>& sources, const char* line70 = "C:\\OUT\\IMAGE.BIN")
    {
        std::string text = "20:9600\r\n21:0\r\n22:1\r\n23:8\r\n";
        for (const std::string& s : sources)
            text += "60:" + s + "\r\n";
        if (line70)
            text += std::string("70:") + line70 + "\r\n";
        text += "71:C:\\HEX\r\n";
        dir.write("MAKE.DAT", text);
    }
    void write_source(const std::string& host_name, const std::string& text)
    {
        fwtest::write_file(drive_c + "/hex/" + host_name, text);
    }
    maker_test::RunResult run(const std::string& name_keys, const char* deliverable = "fwriter13")
    {
        auto r = maker_test::run_item5(std::string(FW_BIN_DIR) + "/" + deliverable, "MAKE.DAT", dir.path(),
                                       {{"FWRITER_DRIVE_C", drive_c}, {"FWRITER_COM1", com1.path()}}, name_keys,
                                       std::chrono::seconds(20));
        EXPECT_TRUE(r.finished) << r.error << "\n" << r.output;
        return r;
    }
    std::string image(const std::string& name = "OUT/IMAGE.BIN") { return fwtest::read_file(drive_c + "/" + name); }

    fwtest::TempDir dir;
    std::string drive_c;
    fwtest::PtyPeer com1;  // COM1: the maker does not use the line, but the program opens it
};

// Random images with holes, records that cross the end of their segment window, and a second
// source that overwrites parts of the first through other segment bases: the same bytes as
// srec_cat, which wraps inside the window too and lets the later file win.
TEST_F(MakeData, RandomImagesMatchSrecCat)
{
    const std::string srec_cat = fwtest::find_on_path("srec_cat");
    if (srec_cat.empty())
        GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const Source a = random_source(rng, {true, true, false}, 12, 0);
        const Source b = overlapping_source(rng, a, 8);
        write_source("proga.hex", hex_text(a.lines, seed % 2 == 0));
        write_source("PROGB.HEX", hex_text(b.lines, seed % 2 == 1));
        write_parameters({"PROGA", "PROGB"});
        const auto r = run("\n", kDeliverables[seed % 4]);
        EXPECT_NE(r.output.find("successfully.[C:\\OUT\\IMAGE.BIN]"), std::string::npos) << r.output;

        const std::string want_path = dir.path() + "/srec.bin";
        ASSERT_TRUE(tool_succeeds({srec_cat, "-contradictory-bytes=ignore", "(", drive_c + "/hex/proga.hex", "-intel",
                                   drive_c + "/hex/PROGB.HEX", "-intel", ")", "-fill", "0xFF", "0", "0x100000", "-o",
                                   want_path, "-binary"}));
        const std::string got = image();
        EXPECT_EQ(first_difference(got, fwtest::read_file(want_path)), "") << "seed " << seed;
        ASSERT_EQ(got.size(), kImage);
    }
}

// Sources as srec_cat writes data above 64 Kbytes: extended linear address records and records
// of 16 bytes, those of data that start at an odd address running on past the end of their 64
// Kbytes. The image is srec_cat's own image of the same source. Its default records of 32 bytes
// are more than a record may hold: code 5.
TEST_F(MakeData, LinearAddressedSourcesMatchSrecCat)
{
    const std::string srec_cat = fwtest::find_on_path("srec_cat");
    if (srec_cat.empty())
        GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    struct Piece {
        uint32_t at;
        size_t length;
    };
    const Piece pieces[] = {{0, 0x20000}, {0x2FFF5, 301}, {0x6FFF3, 37}, {0xEFFFF, 0x10001}};
    std::mt19937 rng(21);
    std::vector<std::string> convert{srec_cat};
    for (size_t i = 0; i < std::size(pieces); ++i) {
        std::string data(pieces[i].length, '\0');
        for (char& b : data)
            b = static_cast<char>(rng());
        convert.insert(convert.end(), {dir.write("piece" + std::to_string(i) + ".bin", data), "-binary", "-offset",
                                       std::to_string(pieces[i].at)});
    }
    const std::string source = drive_c + "/hex/PROGA.HEX";
    std::vector<std::string> sixteen = convert;
    sixteen.insert(sixteen.end(), {"-o", source, "-intel", "-Output_Block_Size", "16"});
    ASSERT_TRUE(tool_succeeds(sixteen));
    const std::string text = fwtest::read_file(source);
    ASSERT_NE(text.find(":020000040006"), std::string::npos) << "no linear address record of 0x60000";
    ASSERT_NE(text.find(":10FFF5"), std::string::npos) << "no record that runs past its 64 Kbytes";

    write_parameters({"PROGA"});
    auto r = run("\n");
    EXPECT_NE(r.output.find("successfully.[C:\\OUT\\IMAGE.BIN]"), std::string::npos) << r.output;
    const std::string want_path = dir.path() + "/srec.bin";
    ASSERT_TRUE(
        tool_succeeds({srec_cat, source, "-intel", "-fill", "0xFF", "0", "0x100000", "-o", want_path, "-binary"}));
    EXPECT_EQ(first_difference(image(), fwtest::read_file(want_path)), "");

    std::vector<std::string> default_size = convert;
    default_size.insert(default_size.end(), {"-o", source, "-intel"});
    ASSERT_TRUE(tool_succeeds(default_size));
    r = run("\n");
    EXPECT_NE(r.output.find("Error occured while making data to write."), std::string::npos) << r.output;
}

// Where objcopy reads the data the same way (no wrap, no overlap): one file for objcopy, the
// same records split over two source files for the maker.
TEST_F(MakeData, RandomImagesMatchObjcopy)
{
    const std::string objcopy = fwtest::find_on_path("objcopy");
    if (objcopy.empty())
        GTEST_SKIP() << "objcopy (package binutils) is not installed";
    for (unsigned seed = 11; seed <= 14; ++seed) {
        std::mt19937 rng(seed);
        Source all = random_source(rng, {false, false, true}, 16, 1);
        all.lines.pop_back();  // the end record
        // The second file starts with a segment address record (each file starts at base 0).
        size_t cut = all.lines.size() / 2;
        while (cut < all.lines.size() && (all.lines[cut].size() < 9 || all.lines[cut].compare(7, 2, "02") != 0))
            ++cut;
        std::vector<std::string> first(all.lines.begin(), all.lines.begin() + static_cast<long>(cut));
        std::vector<std::string> second(all.lines.begin() + static_cast<long>(cut), all.lines.end());
        first.push_back(end_record());
        second.push_back(end_record());
        // objcopy's image starts at its lowest address: a first byte at 0 (0xFF, as the fill).
        std::vector<std::string> whole{hex_record(0, 0, {0xFF})};
        whole.insert(whole.end(), all.lines.begin(), all.lines.end());
        whole.push_back(end_record());
        write_source("PROGA.HEX", hex_text(first, true));
        write_source("progb.hex", hex_text(second, false));
        write_parameters({"PROGA", "PROGB"});
        run("\n", kDeliverables[seed % 4]);

        const std::string in = dir.write("whole.hex", hex_text(whole, false));
        const std::string want_path = dir.path() + "/objcopy.bin";
        ASSERT_TRUE(tool_succeeds(
            {objcopy, "-I", "ihex", "-O", "binary", "--gap-fill", "0xff", "--pad-to", "0x100000", in, want_path}));
        EXPECT_EQ(first_difference(image(), fwtest::read_file(want_path)), "") << "seed " << seed;
    }
}

// The edges of the segment window, the end of the 1-Mbyte image and what a record may hold.
TEST_F(MakeData, SegmentWindowAndImageEdges)
{
    std::vector<uint8_t> sixteen(16);
    for (int i = 0; i < 16; ++i)
        sixteen[i] = static_cast<uint8_t>(0xA0 + i);
    write_source("PROGA.HEX", hex_text({segment_record(0x1000), hex_record(0, 0xFFF8, sixteen),  // wraps
                                        segment_record(0x2000), hex_record(0, 0xFFF0, sixteen),  // just fits
                                        hex_record(4, 0, {0x00, 0x01}),  // extended linear address 0x10000
                                        hex_record(0, 0x0100, {0x11}),   // so this is 0x10100
                                        segment_record(0xFFFF), hex_record(0, 0x0100, {0x42, 0x43}),  // above 1M
                                        end_record()},
                                       true));
    write_parameters({"PROGA"});
    run("\n");
    const std::string got = image();
    ASSERT_EQ(got.size(), 0xFFFF0u + 0x100 + 2) << "a record above 0xFFFFF lengthens the file";
    std::string want(kImage, '\xFF');
    want.resize(got.size(), '\0');  // the bytes between the image end and that record
    for (int i = 0; i < 8; ++i) {
        want[0x1FFF8 + i] = static_cast<char>(0xA0 + i);
        want[0x10000 + i] = static_cast<char>(0xA8 + i);
    }
    for (int i = 0; i < 16; ++i)
        want[0x2FFF0 + i] = static_cast<char>(0xA0 + i);
    want[0x10100] = 0x11;
    want[0xFFFF0 + 0x100] = 0x42;
    want[0xFFFF0 + 0x101] = 0x43;
    EXPECT_EQ(first_difference(got, want), "");
}

// What the operator sees and what the file holds for each way item 5 can end.
TEST_F(MakeData, OutcomesOfItem5)
{
    const std::string a = hex_text({hex_record(0, 0x0010, {1, 2, 3}), end_record()}, true);
    write_source("PROGA.HEX", a);

    // No line 60: code 4 at once, without the name prompt.
    write_parameters({});
    auto r = run("");
    EXPECT_NE(r.output.find("Source file to transfer not found."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Input File-name"), std::string::npos) << r.output;

    // ESC at the name: code 55, no file.
    write_parameters({"PROGA"});
    r = run("\x1b");
    EXPECT_NE(r.output.find("Transaction discontinued while inputting File name."), std::string::npos) << r.output;
    EXPECT_FALSE(fwtest::file_exists(drive_c + "/OUT/IMAGE.BIN"));

    // A typed name, edited with backspace, is the file built and shown.
    r = run("c:\\out\\typedX\bn.bin\n");
    EXPECT_NE(r.output.find("Making Write-Data finished successfully.[c:\\out\\typedn.bin]"), std::string::npos)
        << r.output;
    std::string want(kImage, '\xFF');
    want[0x10] = 1, want[0x11] = 2, want[0x12] = 3;
    EXPECT_EQ(first_difference(image("OUT/typedn.bin"), want), "");

    // Without line 70 the empty name is the entry default a:\CHAR (drive A: the current folder).
    write_parameters({"PROGA"}, nullptr);
    r = run("\n");
    EXPECT_NE(r.output.find("[a:\\CHAR]"), std::string::npos) << r.output;
    EXPECT_EQ(first_difference(fwtest::read_file(dir.path() + "/CHAR"), want), "");

    // An existing 2-Mbyte file: the first Mbyte is rebuilt, the second stays.
    std::string old(2 * kImage, '\0');
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i * 7 + 3);
    fwtest::write_file(drive_c + "/OUT/IMAGE.BIN", old);
    write_parameters({"PROGA"});
    run("\n");
    EXPECT_EQ(first_difference(image(), want + old.substr(kImage)), "");

    // A second source that is missing: code 4; the image has the first one's data.
    write_parameters({"PROGA", "NOSUCH"});
    r = run("\n");
    EXPECT_NE(r.output.find("Source file to transfer not found."), std::string::npos) << r.output;
    EXPECT_EQ(first_difference(image().substr(0, kImage), want), "");

    // Bad sources: code 5; the image holds the pre-fill and the records placed before.
    const std::string good = hex_record(0, 0x0010, {1, 2, 3}) + "\r\n";
    const std::string too_long = ":" + std::string(129, '0') + "\r\n";
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"count 17", good + hex_record(0, 0x40, std::vector<uint8_t>(17, 9)) + "\r\n"},
        {"tab before a record", good + "\t" + end_record() + "\r\n"},
        {"comment line", good + "; comment\r\n" + end_record() + "\r\n"},
        {"record shorter than its count", good + ":0400400001\r\n" + end_record() + "\r\n"},
        {"line of 129 characters", good + too_long + end_record() + "\r\n"},
        {"no end-of-file record", good},
        {"file ends inside a record", good + ":1000"},
    };
    for (const auto& [what, text] : bad) {
        write_source("PROGB.HEX", text);
        write_parameters({"PROGB", "PROGA"});
        r = run("\n");
        EXPECT_NE(r.output.find("Error occured while making data to write."), std::string::npos) << what << "\n"
                                                                                                 << r.output;
        EXPECT_EQ(first_difference(image().substr(0, kImage), want), "") << what;
    }

    // Accepted: blank lines and spaces between records, a last line without its line end,
    // text after Ctrl-Z.
    write_source("PROGB.HEX", "\r\n  \r\n" + good + "\r\n   " + end_record() +
                                  "\x1a"
                                  "garbage");
    write_parameters({"PROGB"});
    r = run("\n");
    EXPECT_NE(r.output.find("finished successfully"), std::string::npos) << r.output;
    EXPECT_EQ(first_difference(image().substr(0, kImage), want), "");
}

// ESC typed at the terminal while the image is built: code 46; the file holds the pre-fill and
// the records placed so far. Source k writes the value k over the whole image in ascending
// records, so the image is k up to some address and k - 1 (or the fill) above it. The ESC is
// typed a moment after the build has begun, so that it comes after the pre-fill (which takes a
// millisecond or two); should it come during the pre-fill, the file holds whole blocks of it.
TEST_F(MakeData, EscWhileBuildingStopsWithTheRecordsPlacedSoFar)
{
    constexpr int kFiles = 8;
    constexpr unsigned kSpan = 0x100000;
    std::vector<std::string> names;
    for (int k = 1; k <= kFiles; ++k) {
        std::string text;
        for (unsigned a = 0; a < kSpan; a += 16) {
            if (a % 0x10000 == 0)
                text += segment_record(a >> 4) + "\r\n";
            text += hex_record(0, a & 0xFFFF, std::vector<uint8_t>(16, static_cast<uint8_t>(k))) + "\r\n";
        }
        text += end_record() + "\r\n";
        names.push_back("SRC" + std::to_string(k));
        write_source(names.back() + ".HEX", text);
    }
    write_parameters(names);

    fwtest::PtySession session;
    session.start({std::string(FW_BIN_DIR) + "/fwriter13", "MAKE.DAT"},
                  {{"FWRITER_DRIVE_C", drive_c}, {"FWRITER_COM1", com1.path()}}, dir.path());
    ASSERT_TRUE(session.wait_for("Select Number", std::chrono::seconds(10))) << session.screen();
    session.send("5\r");
    ASSERT_TRUE(session.wait_for("Input File-name", std::chrono::seconds(10))) << session.screen();
    const size_t mark = session.mark();
    session.send("\r");
    ASSERT_TRUE(session.wait_for("Editing data.", std::chrono::seconds(10), mark)) << session.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    session.send("\x1b");
    ASSERT_TRUE(session.wait_for("(Return to Menu with ESC key.)", std::chrono::seconds(20), mark)) << session.screen();
    const std::string screen = session.last_screen();
    session.send("\x1b");
    ASSERT_TRUE(session.wait_for("Select Number", std::chrono::seconds(10), mark));
    session.send("8\r");
    session.wait_exit(std::chrono::seconds(10));
    if (screen.find("finished successfully") != std::string::npos)
        GTEST_SKIP() << "the image was built before the ESC arrived (a machine too fast for this test)";
    EXPECT_NE(screen.find("Transaction discontinued while making Write-Data."), std::string::npos) << screen;

    const std::string got = image();
    if (got.size() < kImage) {  // stopped in the pre-fill
        EXPECT_EQ(got.size() % 1024, 0u);
        EXPECT_EQ(got.find_first_not_of('\xFF'), std::string::npos);
        return;
    }
    ASSERT_EQ(got.size(), kImage);
    const uint8_t upper = static_cast<uint8_t>(got[kSpan - 1]);  // the file before the one stopped
    const uint8_t lower = static_cast<uint8_t>(got[0]);          // the file that was stopped
    EXPECT_TRUE((upper == 0xFF && lower == 1) || (upper >= 1 && lower == upper + 1) || lower == upper)
        << int(lower) << " " << int(upper);
    EXPECT_LT(lower, kFiles) << "the last source was not finished";
    size_t boundary = 0;
    while (boundary < kSpan && static_cast<uint8_t>(got[boundary]) == lower)
        ++boundary;
    EXPECT_EQ(boundary % 16, 0u) << "whole records only";
    for (size_t a = boundary; a < kSpan; ++a)
        if (static_cast<uint8_t>(got[a]) != upper) {
            ADD_FAILURE() << "at " << std::hex << a << ": not the earlier source's byte";
            break;
        }
}

}  // namespace
