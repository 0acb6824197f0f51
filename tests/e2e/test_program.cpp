// Menu items 2, 4, 6 and 7 end to end, as an operator runs them: a deliverable in a
// pseudo-terminal, COM1 wired to the target simulator. The worked example of the table walk
// (designation 4, erase of the whole flash, one 64-Kbyte write range) from HEX sources to the
// target's flash, the checksum file and every byte on the line; the gang writer with and
// without the expected full checksum; items 6 and 7 on their own; ESC at the name prompt. Each
// deliverable with its own wording, its own write-mode request and comparison request, and, in
// fwriterk, the progress lines of the block transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/intel_hex.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

// One deliverable of each line driver, for what does not depend on the build settings.
const std::vector<Deliverable> kLineDrivers = deliverables({"fwriter13", "fwriterk"});

std::string deliverable_name(const ::testing::TestParamInfo<Deliverable>& info)
{
    return info.param.name;
}

// Intel HEX text of `bytes` placed at `address`, in 16-byte data records under one segment
// record per 64-Kbyte window.
std::string hex_source(uint32_t address, const std::string& bytes)
{
    std::string text;
    uint32_t window = ~0u;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (at >> 16 != window) {
            window = at >> 16;
            text += segment_record(window << 12) + "\r\n";
        }
        const std::string piece = bytes.substr(i, 16);
        text += hex_record(0, at & 0xFFFF, std::vector<uint8_t>(piece.begin(), piece.end())) + "\r\n";
    }
    return text;
}

// The bytes that were put on the line one after the other in one direction, as hex.
std::string as_hex(const std::vector<uint8_t>& bytes, size_t limit = 24)
{
    std::string text;
    char cell[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        text += cell;
    }
    if (bytes.size() > limit)
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::vector<uint8_t> be32(uint8_t head, uint32_t value)
{
    return {head, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The message that the table walk leaves on the screen while it runs (code 2 or 48): the last
// one shown, with just one clear screen after it, that of the walk's outcome.
::testing::AssertionResult stayed_on_screen(const std::string& raw, const std::string& message)
{
    std::string text = message;  // as the terminal got it: LF as CR LF
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\r\n");
    const size_t shown = raw.rfind(text);
    if (shown == std::string::npos)
        return ::testing::AssertionFailure() << "not shown: " << message;
    size_t clears = 0;
    for (size_t at = raw.find("\x1b[2J", shown); at != std::string::npos; at = raw.find("\x1b[2J", at + 1))
        ++clears;
    if (clears != 1)
        return ::testing::AssertionFailure() << clears << " clear screens after " << message;
    return ::testing::AssertionSuccess();
}

// The progress lines of the block transfers of one walk in the terminal output `raw`: in the
// deliverables that show them, the heading and each of `blocks` block numbers once; in the
// others, none.
::testing::AssertionResult block_progress_shown(const Deliverable& d, const std::string& raw, size_t blocks)
{
    const bool heading = raw.find("Now programming flash") != std::string::npos;
    if (!d.block_progress)
        return heading ? ::testing::AssertionFailure() << "progress lines in " << d.name
                       : ::testing::AssertionSuccess();
    if (raw.find(block_progress_lines(blocks)) == std::string::npos)
        return ::testing::AssertionFailure() << "no progress lines of " << blocks << " blocks in:\n" << raw;
    if (raw.find("Block " + std::to_string(blocks)) != std::string::npos)
        return ::testing::AssertionFailure() << "more than " << blocks << " block numbers";
    return ::testing::AssertionSuccess();
}

// The last frame of the PC in a part of the target's frame log, as logged ("rx 86").
std::string last_frame_received(const std::string& log)
{
    const size_t at = log.rfind("rx ");
    if (at == std::string::npos)
        return "";
    return log.substr(at, log.find('\n', at) - at);
}

class WorkedExample : public ::testing::TestWithParam<Deliverable> {};

// Item 5 makes the write-data file from two HEX sources, item 3 puts the target into write mode,
// item 4 walks the table of the worked example: designation 4, erase from 0 with the value 0x10
// (the whole 1-Mbyte flash in 64-Kbyte erase blocks), write 0 to 0x10000.
TEST_P(WorkedExample, WritesTheFlashTheChecksumFileAndExactlyTheseBytes)
{
    const Deliverable& d = GetParam();
    const std::string deliverable = d.name;
    std::mt19937 rng(4);
    // Data in the write range with a hole in the middle, and data above it that the range
    // leaves out of the flash.
    const std::string low = random_bytes(rng, 0x8000), high = random_bytes(rng, 0x4000),
                      outside = random_bytes(rng, 0x100);
    std::string image = image_with(kFlashSize, 0xFF, 0, low);
    image.replace(0xC000, high.size(), high);
    image.replace(0x18000, outside.size(), outside);
    const uint32_t range_sum = byte_sum(image, 0, 0x10000);
    const uint32_t flash_sum = range_sum + 0xFFu * (kFlashSize - 0x10000);

    WriterRun run({deliverable,
                   {"51:5000", "52:5000", "53:5000", "54:5000", "60:PROG1", "60:PROG2", "61:4", "62:0 10", "63:0 10000",
                    "70:C:\\IMAGE.BIN", "71:C:\\HEX", "72:" + hex8(flash_sum)},
                   {},
                   true});
    // Names in another case than the parameter file's: DOS names are case-blind.
    run.dir().write("hex/prog1.hex", hex_source(0, low) + end_record() + "\r\n");
    run.dir().write("hex/PROG2.HEX", hex_source(0xC000, high) + hex_source(0x18000, outside) + end_record() + "\r\n");
    // The flash holds old contents: only an erase lets the new data be programmed.
    run.dir().write("flash.bin", std::string(kFlashSize, '\x5A'));
    ASSERT_TRUE(run.start()) << run.failure();

    auto made = run.run_item(5);
    ASSERT_TRUE(made) << run.failure();
    EXPECT_NE(made->find(message_text(deliverable, 45, kImageDosName)), std::string::npos) << *made;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_EQ(run.dir().read(kImageFile), image) << "item 5 made another image";

    // Item 3 in the deliverable's wording, with the bell where it has one.
    const size_t before_item3 = run.session().mark(), raw_before_item3 = run.session().raw().size();
    ASSERT_TRUE(run.write_mode()) << run.failure();
    EXPECT_NE(run.session().screen().find(message_text(deliverable, 21), before_item3), std::string::npos)
        << run.session().screen();
    EXPECT_EQ(run.session().raw().find('\a', raw_before_item3) != std::string::npos, d.bell);

    const size_t raw_before_item4 = run.session().raw().size();
    const auto from = run.begin_item(4);
    ASSERT_TRUE(from) << run.failure();
    const auto written = run.outcome(*from, 60s);
    ASSERT_TRUE(written) << run.failure();
    EXPECT_EQ(*written, message_text(deliverable, 3, kImageDosName) + kEscWait + "\n");
    EXPECT_TRUE(stayed_on_screen(run.session().raw(), message_text(deliverable, 2, kImageDosName)));
    EXPECT_TRUE(block_progress_shown(d, run.session().raw().substr(raw_before_item4), 64));
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();

    const std::string flash = run.stop_target_and_read_flash();
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(flash.compare(0, 0x10000, image, 0, 0x10000) == 0) << "the write range differs from the file";
    EXPECT_EQ(flash.find_first_not_of('\xFF', 0x10000), std::string::npos) << "erased flash outside the range";

    const std::string expected_sum_file =
        "00000000-00010000:" + hex8(range_sum) + "\r\n" + "FULL:" + hex8(flash_sum) + std::string(1, '\0');
    ASSERT_TRUE(run.dir().exists(kSumFile));
    EXPECT_EQ(run.dir().read(kSumFile), expected_sum_file);

    // The line, both ways, byte for byte: the write-mode requests until the ACK, then the walk.
    // Each direction is compared as a whole: the trace notes a byte sent once the device has
    // taken it, so the target's prompt reply may stand before the command it answers.
    std::vector<uint8_t> sent, received;
    for (const TraceLine& r : read_com_trace(run.trace_path()))
        (r.from_pc ? sent : received).insert((r.from_pc ? sent : received).end(), r.bytes.begin(), r.bytes.end());
    // Requests until the ACK, and perhaps one that was on its way when it came, which the
    // target, in write mode, lets pass; each whole, as the deliverable repeats it.
    const std::vector<uint8_t>& request = d.write_mode_request;
    auto requests_end = sent.begin();
    while (static_cast<size_t>(sent.end() - requests_end) >= request.size() &&
           std::equal(request.begin(), request.end(), requests_end))
        requests_end += static_cast<std::ptrdiff_t>(request.size());
    EXPECT_NE(requests_end, sent.begin()) << as_hex(sent);
    sent.erase(sent.begin(), requests_end);

    std::vector<uint8_t> walk_sent = {0x82, 0x03, 0x82, 0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (uint32_t address = 0; address < 0x10000; address += 1024) {
        walk_sent.insert(walk_sent.end(), {0x83, static_cast<uint8_t>(address >> 16),
                                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
        walk_sent.insert(walk_sent.end(), image.begin() + address, image.begin() + address + 1024);
    }
    const std::vector<uint8_t> end = be32(0x84, range_sum), full = be32(0x86, flash_sum);
    walk_sent.insert(walk_sent.end(), end.begin(), end.end());
    walk_sent.push_back(0x86);
    std::vector<uint8_t> walk_received = {0x81, 0x84, 0x03, 0x84, 0x04, 0x85, 0x82};
    walk_received.insert(walk_received.end(), full.begin(), full.end());

    EXPECT_EQ(sent.size(), walk_sent.size());
    const auto differs = std::mismatch(sent.begin(), sent.end(), walk_sent.begin(), walk_sent.end());
    EXPECT_TRUE(differs.first == sent.end() && differs.second == walk_sent.end())
        << "sent after the ACK differs at byte " << (differs.first - sent.begin()) << ": "
        << as_hex({differs.first, std::min(sent.end(), differs.first + 8)}) << "instead of "
        << as_hex({differs.second, std::min(walk_sent.end(), differs.second + 8)});
    EXPECT_EQ(as_hex(received, 64), as_hex(walk_received, 64));
}

INSTANTIATE_TEST_SUITE_P(Deliverables, WorkedExample, ::testing::ValuesIn(all_deliverables()), deliverable_name);

// A reply that comes after its exchange has given up stays on the line until the next exchange
// begins, which drops it: the next full-checksum read and the next walk's opening designation
// see only their own answers. The late replies have heads that would end those exchanges at
// once if they were taken: 0x99 (code 20 in the read) and 0x84 (the designation ACK, then an
// echo that is not 3: code 28).
class ReceiveFlush : public ::testing::TestWithParam<Deliverable> {};

TEST_P(ReceiveFlush, ALateReplyLeftOnTheLineSatisfiesNoLaterExchange)
{
    const std::string deliverable = GetParam().name;
    const std::string image = image_with(kFlashSize, 0xFF, 0, std::string(0x800, '\x33'));
    const uint32_t flash_sum = byte_sum(image, 0, 0x800) + 0xFFu * (kFlashSize - 0x800);
    WriterRun run({deliverable,
                   {"54:300", "60:PROG", "62:0 1", "63:0 800", "70:C:\\IMAGE.BIN"},
                   {"--delay", "fchk:800@1", "--wrong-head", "fchk:0x99@1", "--delay", "fchk:800@3", "--wrong-head",
                    "fchk:0x84@3"},
                   true});
    run.dir().write(kImageFile, image);
    ASSERT_TRUE(run.start()) << run.failure();
    ASSERT_TRUE(run.write_mode()) << run.failure();
    const uint32_t erased_sum = 0xFFu * kFlashSize;

    struct Step {
        int item;
        const char* late_head;  // the late reply of the read that times out first, as traced
        std::string shown;
    };
    const Step steps[] = {
        {7, "RX 99", message_text(deliverable, 27, "", erased_sum)},
        {4, "RX 84", message_text(deliverable, 3, kImageDosName)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.item);
        auto timed_out = run.run_item(7);
        ASSERT_TRUE(timed_out) << run.failure();
        EXPECT_NE(timed_out->find(message_text(deliverable, 35)), std::string::npos) << *timed_out;
        // The late reply has reached the writer while it waits at the ESC prompt.
        ASSERT_TRUE(
            wait_until([&] { return read_file(run.trace_path()).find(step.late_head) != std::string::npos; }, 10s));
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
        auto next = run.run_item(step.item);
        ASSERT_TRUE(next) << run.failure();
        EXPECT_EQ(*next, step.shown + kEscWait + "\n");
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
    }
    ASSERT_TRUE(run.finish()) << run.failure();
    EXPECT_EQ(run.dir().read(kSumFile), "00000000-00000800:" + hex8(byte_sum(image, 0, 0x800)) + "\r\n" +
                                            "FULL:" + hex8(flash_sum) + std::string(1, '\0'));
}

// The block transfer drops what waits on the line before its first block: here a write error
// head that came right behind the erase completion and waited through the pause after it.
TEST_P(ReceiveFlush, AByteBehindTheEraseCompletionDoesNotReachTheBlockTransfer)
{
    const std::string deliverable = GetParam().name;
    const std::string image = image_with(kFlashSize, 0xFF, 0, std::string(0x800, '\x44'));
    WriterRun run({deliverable,
                   {"31:300", "51:300", "60:PROG", "62:0 1", "63:0 800", "70:C:\\IMAGE.BIN"},
                   {"--trailing", "erase:0x83"},
                   true});
    run.dir().write(kImageFile, image);
    ASSERT_TRUE(run.start()) << run.failure();
    ASSERT_TRUE(run.write_mode()) << run.failure();
    auto written = run.run_item(4);
    ASSERT_TRUE(written) << run.failure();
    EXPECT_EQ(*written, message_text(deliverable, 3, kImageDosName) + kEscWait + "\n");
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
    std::vector<uint8_t> received;
    for (const TraceLine& line : read_com_trace(run.trace_path()))
        if (!line.from_pc)
            received.insert(received.end(), line.bytes.begin(), line.bytes.end());
    const std::vector<uint8_t> completion_and_stale{0x85, 0x83};
    EXPECT_NE(std::search(received.begin(), received.end(), completion_and_stale.begin(), completion_and_stale.end()),
              received.end())
        << "the target sent no trailing byte";
    EXPECT_TRUE(run.stop_target_and_read_flash().compare(0, 0x800, image, 0, 0x800) == 0);
}

INSTANTIATE_TEST_SUITE_P(LineDrivers, ReceiveFlush, ::testing::ValuesIn(kLineDrivers), deliverable_name);

// The gang writer and items 6 and 7, on a table of one erase block and a 2-Kbyte write range,
// with the expected full checksum of line 72 right, wrong or missing.
enum class Line72 { right, wrong, missing };

struct GangCase {
    Deliverable deliverable;
    Line72 line72;
};

void PrintTo(const GangCase& c, std::ostream* os)
{
    *os << c.deliverable.name << "/" << static_cast<int>(c.line72);
}

class GangWriter : public ::testing::TestWithParam<GangCase> {};

// Items 4 and 2, then 6, 7 and 4 left at the name, in one run.
TEST_P(GangWriter, ShowsWrittenOnlyForTheExpectedChecksumAndItems6And7ShowTheTargetsSum)
{
    const Deliverable& d = GetParam().deliverable;
    const std::string deliverable = d.name;
    const Line72 line72 = GetParam().line72;
    std::mt19937 rng(2);
    const std::string image = image_with(kFlashSize, 0xFF, 0, random_bytes(rng, 0x800));
    const uint32_t flash_sum = byte_sum(image, 0, 0x800) + 0xFFu * (kFlashSize - 0x800);
    const uint32_t expected = line72 == Line72::right ? flash_sum : 0x12345678;
    std::vector<std::string> lines{"51:5000", "52:5000", "53:5000",  "54:5000",
                                   "60:PROG", "62:0 1",  "63:0 800", "70:C:\\IMAGE.BIN"};
    if (line72 != Line72::missing)
        lines.push_back("72:" + hex8(expected));
    WriterRun run({deliverable, lines, {}});
    run.dir().write(kImageFile, image);
    ASSERT_TRUE(run.start()) << run.failure();
    ASSERT_TRUE(run.write_mode()) << run.failure();

    // Item 4 with a name typed (in another case: DOS names are case-blind) writes that file
    // and shows its name as typed.
    const std::string typed = "c:\\image.bin";
    size_t raw_from = run.session().raw().size();
    auto written = run.run_item(4, typed + key::enter);
    ASSERT_TRUE(written) << run.failure();
    EXPECT_EQ(*written, message_text(deliverable, 3, typed) + kEscWait + "\n");
    EXPECT_TRUE(block_progress_shown(d, run.session().raw().substr(raw_from), 4));
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_EQ(std::remove(run.dir().file(kSumFile).c_str()), 0);

    // Item 2: code 48 names the file item 4 used; then the parameter file's is written. The
    // table is written in any case; code 3 only when the target's sum is the one expected,
    // both values when it is not, code 53 when there is none to compare with. The comparison
    // closes the walk, as item 6 sends it; without line 72 nothing follows the end-of-data frame.
    raw_from = run.session().raw().size();
    const std::string log_before_gang = run.target_log();
    auto gang = run.run_item(2);
    ASSERT_TRUE(gang) << run.failure();
    EXPECT_TRUE(stayed_on_screen(run.session().raw(), message_text(deliverable, 48, typed)));
    EXPECT_TRUE(block_progress_shown(d, run.session().raw().substr(raw_from), 4));
    const std::string last_frame = last_frame_received(run.target_log().substr(log_before_gang.size()));
    if (line72 == Line72::missing)
        EXPECT_EQ(last_frame.substr(0, 5), "rx 84") << last_frame;
    else
        EXPECT_EQ(last_frame, comparison_frame_logged(d, expected));
    switch (line72) {
    case Line72::right: EXPECT_EQ(*gang, message_text(deliverable, 3, kImageDosName) + kEscWait + "\n"); break;
    case Line72::wrong:
        EXPECT_EQ(*gang, message_text(deliverable, 52, "", expected, flash_sum) + kEscWait + "\n");
        break;
    case Line72::missing: EXPECT_EQ(*gang, message_text(deliverable, 53) + kEscWait + "\n"); break;
    }
    ASSERT_TRUE(run.back_to_menu()) << run.failure();

    // Item 6: both values whatever they are; fwriterk and hhwriter ask with the plain request,
    // the others send the expected sum along. Without line 72 nothing goes on the line.
    const std::string log_before = run.target_log();
    auto compared = run.run_item(6);
    ASSERT_TRUE(compared) << run.failure();
    const std::string log_of_item6 = run.target_log().substr(log_before.size());
    if (line72 == Line72::missing) {
        EXPECT_EQ(*compared, message_text(deliverable, 53) + kEscWait + "\n");
        EXPECT_EQ(log_of_item6, "");
    } else {
        EXPECT_EQ(*compared, message_text(deliverable, 52, "", expected, flash_sum) + kEscWait + "\n");
        const std::string frame = comparison_frame_logged(d, expected) + "\n";
        EXPECT_EQ(log_of_item6.find("rx "), log_of_item6.find(frame)) << log_of_item6;
    }
    ASSERT_TRUE(run.back_to_menu()) << run.failure();

    auto read = run.run_item(7);
    ASSERT_TRUE(read) << run.failure();
    EXPECT_EQ(*read, message_text(deliverable, 27, "", flash_sum) + kEscWait + "\n");
    ASSERT_TRUE(run.back_to_menu()) << run.failure();

    // Item 4 left with ESC at the name: nothing is sent, no checksum file.
    const size_t lines_in_log = run.target_log().size();
    auto left = run.run_item(4, key::esc);
    ASSERT_TRUE(left) << run.failure();
    EXPECT_EQ(*left, message_text(deliverable, 56) + kEscWait + "\n");
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    EXPECT_EQ(run.target_log().size(), lines_in_log);
    EXPECT_FALSE(run.dir().exists(kSumFile));
    ASSERT_TRUE(run.finish()) << run.failure();

    const std::string flash = run.stop_target_and_read_flash();
    EXPECT_TRUE(flash == image) << "the gang writer did not write the range";
}

std::vector<GangCase> gang_cases()
{
    std::vector<GangCase> cases;
    for (const Deliverable& d : all_deliverables())
        for (Line72 l : {Line72::right, Line72::wrong, Line72::missing})
            cases.push_back({d, l});
    return cases;
}

std::string gang_case_name(const ::testing::TestParamInfo<GangCase>& info)
{
    static const char* const names[] = {"line72_right", "line72_wrong", "line72_missing"};
    return std::string(info.param.deliverable.name) + "_" + names[static_cast<int>(info.param.line72)];
}

INSTANTIATE_TEST_SUITE_P(Deliverables, GangWriter, ::testing::ValuesIn(gang_cases()), gang_case_name);

}  // namespace
