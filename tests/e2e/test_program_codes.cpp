// Every way items 2, 3, 4, 6 and 7 can end, each brought about as it would happen: a target
// fault (fwtarget's options), a parameter file choice, a file the writer cannot use, or the
// operator's ESC; the outcome checked on the screen as the deliverable words it. Every case runs
// for one deliverable of each line driver (fwriter13, fwriterk), a few wording checks for
// the other two.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

// How the files around the run are set up; the write-data file is IMAGE.BIN in the run folder.
enum class Files {
    usual,
    no_write_data,       // line 70 names a file that does not exist
    short_write_data,    // the write-data file ends inside the write range (the rest goes out as 0xFF)
    unreadable_data,     // the write-data file opens but every read fails (the writer's own memory
                         // file, whose first pages are never mapped)
    zeroed_flash,        // the target's flash holds 0x00 everywhere (programmed, not erased)
    sum_file_is_folder,  // W.SUM is a folder: the checksum file cannot be created
    sum_file_is_full,    // W.SUM leads to a device that takes no byte: it cannot be written
};

// What the test does while the item runs, once the frame log shows `after`.
enum class Act { none, esc, remove_write_data, shorten_write_data };

struct CodeCase {
    const char* name;
    int item;
    int code;
    std::vector<std::string> edits;   // to the usual parameter lines: "-NN" drops line NN, "NN:..." sets it
    std::vector<std::string> target;  // fwtarget options
    Files files = Files::usual;
    Act act = Act::none;
    const char* after = "";
    std::optional<uint32_t> address = std::nullopt;  // the address line's value, where it is certain
    const char* deliverable = nullptr;               // one deliverable only; by default each of kLineDrivers
    bool during_blocks = false;                      // the walk ends before the end-of-data frame is sent
};

// In `target` and `after`, kComparison stands for the comparison request of the deliverable
// (item 6, the gang form's closing step): its name in fwtarget's fault options ("fcmp" or
// "fchk") and its head in the frame log ("89" or "86").
constexpr const char* kComparison = "@cmp";

std::string for_deliverable(std::string text, const Deliverable& d, bool in_log)
{
    const std::string meant = in_log ? (d.comparison_frame ? "89" : "86") : comparison_request(d);
    for (size_t at = text.find(kComparison); at != std::string::npos; at = text.find(kComparison, at))
        text.replace(at, std::string(kComparison).size(), meant);
    return text;
}

// One erase block and a 2-Kbyte write range in four 512-byte blocks; time-outs of about five
// seconds, so that only the one a case shortens can run out.
std::vector<std::string> usual_lines()
{
    return {"51:5000", "52:5000",  "53:5000",          "54:5000",    "60:PROG",
            "62:0 1",  "63:0 800", "70:C:\\IMAGE.BIN", "72:12345678"};
}

// A line that is set takes the place of the first line of its number, so the table keeps its order.
std::vector<std::string> edited(std::vector<std::string> lines, const std::vector<std::string>& edits)
{
    for (const std::string& e : edits) {
        const bool drop = e[0] == '-';
        const std::string number = drop ? e.substr(1, 2) : e.substr(0, 2);
        auto same_number = [&](const std::string& l) { return l.compare(0, 2, number) == 0; };
        auto at = std::find_if(lines.begin(), lines.end(), same_number);
        if (drop)
            std::erase_if(lines, same_number);
        else if (at != lines.end())
            *at = e;
        else
            lines.push_back(e);
    }
    return lines;
}

constexpr uint32_t kRangeEnd = 0x800;  // txaddr after the four blocks of the usual range

// A report of the target while the blocks go out. The target reports after the first block of
// a 960-Kbyte range and takes the line's bytes no faster than 2 Mbit/s carry them. The writer
// can run ahead of the line only by what its transmit queue and the device hold (about 100
// Kbytes), so it is still sending blocks for seconds when the report reaches it: it meets the
// report in its test before a block, never in the wait after the end-of-data frame. (The target
// is stopped before the program ends, so that the program does not wait for its queue to drain
// at that pace.)
CodeCase during_blocks(const char* name, int item, int code, std::vector<std::string> target,
                       std::vector<std::string> edits = {}, const char* deliverable = nullptr, Act act = Act::none,
                       const char* after = "")
{
    edits.push_back("63:0 F0000");
    target.insert(target.end(), {"--pace", "--rate", "2000000"});
    return {name, item, code, edits, target, Files::usual, act, after, std::nullopt, deliverable, true};
}

// The write-data file cut to 4 Kbytes once the first block has reached the target: the bytes
// it lost are not sent as 0xFF, the transfer fails as a failed read.
CodeCase shortened_during_blocks(const char* name, int item, const char* deliverable = nullptr)
{
    return during_blocks(name, item, 13, {}, {}, deliverable, Act::shorten_write_data, "\nrx 83 ");
}
constexpr uintmax_t kShortenedLength = 0x1000;

// clang-format off
const std::vector<CodeCase> kCases = {
    // The write preparation of items 2 and 4.
    {"code6_item4_no_write_data", 4, 6, {}, {}, Files::no_write_data},
    {"code6_item2_no_write_data", 2, 6, {}, {}, Files::no_write_data},
    {"code42_item4_no_source_line", 4, 42, {"-60"}, {}},
    {"code42_item2_no_erase_or_write_line", 2, 42, {"-62", "-63", "61:4"}, {}},
    {"code42", 4, 42, {"-60"}, {}, Files::usual, Act::none, "", std::nullopt, "hhwriter"},

    // The opening designation.
    {"code32_no_designation_ack", 4, 32, {"52:100"}, {"--silent", "sect"}},
    {"code32_ack_without_echo", 4, 32, {"52:100"}, {"--truncate", "sect"}},
    {"code20_designation_wrong_head", 4, 20, {}, {"--wrong-head", "sect"}},
    {"code28_wrong_echo", 4, 28, {}, {"--wrong-echo", "5@1"}},
    {"code28", 2, 28, {}, {"--wrong-echo", "7@1"}, Files::usual, Act::none, "", std::nullopt, "hhwriter"},
    {"code38_esc_in_designation", 4, 38, {}, {"--delay", "sect:3000@1"}, Files::usual, Act::esc, "rx 82 03"},

    // The erase: statuses (the address line shows 0, as no block has been sent yet), time-out, ESC.
    {"code15_erase_status_6", 4, 15, {}, {"--status", "erase:6"}, Files::usual, Act::none, "", 0},
    {"code29_erase_status_9", 4, 29, {}, {"--status", "erase:9"}, Files::usual, Act::none, "", 0},
    {"code30_erase_status_10", 2, 30, {}, {"--status", "erase:10"}, Files::usual, Act::none, "", 0},
    {"code47_erase_past_the_flash", 4, 47, {"62:F0000 20"}, {}, Files::usual, Act::none, "", 0},
    {"code47", 4, 47, {"62:F0000 20"}, {}, Files::usual, Act::none, "", 0, "hhwriter"},
    {"code20_erase_unlisted_status", 4, 20, {}, {"--status", "erase:1"}},
    {"code20_erase_wrong_head", 4, 20, {}, {"--wrong-head", "erase"}},
    {"code33_no_erase_completion", 4, 33, {"53:100"}, {"--silent", "erase"}},
    {"code33_erase_error_without_status", 4, 33, {"53:100"}, {"--status", "erase:6", "--truncate", "erase"}},
    {"code33", 2, 33, {"53:100"}, {"--silent", "erase"}, Files::usual, Act::none, "", std::nullopt,
     "fwriter12"},
    {"code38_esc_in_erase", 4, 38, {}, {"--delay", "erase:3000"}, Files::usual, Act::esc, "\nrx 85"},

    // The block transfer: the file, reports between the blocks (the target reports after a block,
    // so the address depends on how far the writer has gone meanwhile), reports after the
    // end-of-data frame (address: the end of the range), missing replies, ESC.
    {"code7_write_data_gone_before_the_transfer", 4, 7, {}, {"--delay", "sect:800@1"}, Files::usual,
     Act::remove_write_data, "rx 82 03"},
    {"code13_write_data_unreadable", 4, 13, {}, {}, Files::unreadable_data},
    {"code13", 2, 13, {}, {}, Files::unreadable_data, Act::none, "", std::nullopt, "hhwriter"},
    shortened_during_blocks("code13_write_data_shortened_during_the_blocks", 4),
    shortened_during_blocks("code13_item2_write_data_shortened_during_the_blocks", 2, "hhwriter"),
    // A block's report, whether it meets the writer before a block or after the end-of-data
    // frame, gives the same code.
    {"code11_block_status_3", 4, 11, {}, {"--status", "block:3@1"}},
    {"code12_block_status_5", 4, 12, {}, {"--status", "block:5@1"}},
    {"code22_block_status_7", 4, 22, {}, {"--status", "block:7@1"}},
    {"code29_block_status_9", 2, 29, {}, {"--status", "block:9@1"}},
    {"code31_block_status_11", 4, 31, {}, {"--status", "block:11@1"}},
    {"code20_block_unlisted_status", 4, 20, {}, {"--status", "block:0x63@1"}},
    {"code25", 4, 25, {}, {"--status", "block:8@1"}, Files::usual, Act::none, "", std::nullopt, "hhwriter"},
    // Reports that certainly meet the writer while it is still sending blocks.
    during_blocks("code8_report_during_the_blocks", 4, 8, {"--status", "block:1@1"}),
    // The error head alone: its status does not come within ENDTIME (after the end-of-data frame
    // that would be code 19).
    during_blocks("code20_error_head_without_status_during_the_blocks", 4, 20,
                  {"--status", "block:5@1", "--truncate", "block@1"}, {"51:100"}),
    // 0x85 answers nothing of a block transfer.
    during_blocks("code20_stray_byte_during_the_blocks", 4, 20, {"--wrong-head", "block:0x85@1"}),
    {"code9_end_status_2", 4, 9, {}, {"--status", "end:2"}, Files::usual, Act::none, "", kRangeEnd},
    {"code10_end_status_4", 4, 10, {}, {"--status", "end:4"}, Files::usual, Act::none, "", kRangeEnd},
    {"code15_end_status_6", 2, 15, {}, {"--status", "end:6"}, Files::usual, Act::none, "", kRangeEnd},
    {"code25_end_status_8", 4, 25, {}, {"--status", "end:8"}, Files::usual, Act::none, "", kRangeEnd},
    {"code30_end_status_10", 4, 30, {}, {"--status", "end:10"}, Files::usual, Act::none, "", kRangeEnd},
    {"code20_end_unlisted_status", 4, 20, {}, {"--status", "end:0"}},
    {"code20_end_wrong_head", 4, 20, {}, {"--wrong-head", "end"}},
    // Blocks outside the target's 1-Mbyte flash: it refuses the second one. (A range past 1 Mbyte
    // is a parameter file error in fwriterk and hhwriter.)
    {"code10_range_past_the_flash", 4, 10, {"63:FFE00 100200"}, {}, Files::usual, Act::none, "", 0x100200,
     "fwriter13"},
    // A range that ends inside the flash, in one 2-Kbyte block that runs past its end.
    {"code10_last_block_past_the_flash", 4, 10, {"-63", "61:5", "63:FFC00 FFFFF"}, {}, Files::usual, Act::none, "",
     0x100400},
    // Programmed over a flash that was never erased: the verify fails.
    {"code22_flash_not_erased", 4, 22, {"-62"}, {}, Files::zeroed_flash, Act::none, "", kRangeEnd},
    {"code19_no_write_completion", 4, 19, {"51:100"}, {"--silent", "end"}},
    {"code19_write_error_without_status", 2, 19, {"51:100"}, {"--status", "end:5", "--truncate", "end"}},
    {"code38_esc_in_write_completion", 4, 38, {}, {"--delay", "end:3000"}, Files::usual, Act::esc, "\nrx 84 "},
    {"code8", 4, 8, {}, {"--status", "end:1"}, Files::usual, Act::none, "", kRangeEnd, "hhwriter"},

    // The closing steps of the walk.
    {"code3_item4", 4, 3, {}, {}},
    {"code3_item4_write_data_shorter_than_the_range", 4, 3, {}, {}, Files::short_write_data},
    {"code35_item4_no_full_checksum", 4, 35, {"54:100"}, {"--silent", "fchk"}},
    {"code20_item4_full_checksum_wrong_head", 4, 20, {}, {"--wrong-head", "fchk"}},
    {"code39_item4_esc_in_full_checksum", 4, 39, {}, {"--delay", "fchk:3000"}, Files::usual, Act::esc, "\nrx 86"},
    {"code34_sum_file_is_a_folder", 4, 34, {}, {}, Files::sum_file_is_folder},
    {"code34_sum_file_cannot_be_written", 4, 34, {}, {}, Files::sum_file_is_full},
    {"code34", 4, 34, {}, {}, Files::sum_file_is_folder, Act::none, "", std::nullopt, "hhwriter"},
    {"code35_item2_no_comparison_answer", 2, 35, {"54:100"}, {"--silent", kComparison}},
    {"code20_item2_comparison_wrong_head", 2, 20, {}, {"--wrong-head", kComparison}},
    {"code54_item2_esc_in_comparison", 2, 54, {}, {"--delay", "@cmp:3000"}, Files::usual, Act::esc, "\nrx @cmp"},
    {"code53_item2_no_line72", 2, 53, {"-72"}, {}},

    // Item 4's name prompt.
    {"code56_esc_at_the_name", 4, 56, {}, {}},

    // Items 6 and 7 on their own.
    {"code53_item6_no_line72", 6, 53, {"-72"}, {}},
    {"code35_item6_answer_cut_short", 6, 35, {"54:100"}, {"--truncate", kComparison}},
    {"code20_item6_wrong_head", 6, 20, {}, {"--wrong-head", kComparison}},
    {"code54_item6_esc", 6, 54, {}, {"--delay", "@cmp:3000"}, Files::usual, Act::esc, "\nrx @cmp"},
    {"code35_item6", 6, 35, {"54:100"}, {"--silent", "fchk"}, Files::usual, Act::none, "", std::nullopt,
     "hhwriter"},
    {"code54_item6", 6, 54, {}, {"--delay", "fchk:3000"}, Files::usual, Act::esc, "\nrx 86", std::nullopt,
     "hhwriter"},
    {"code35_item7_no_answer", 7, 35, {"54:100"}, {"--silent", "fchk"}},
    {"code35_item7_answer_cut_short", 7, 35, {"54:100"}, {"--truncate", "fchk"}},
    {"code20_item7_wrong_head", 7, 20, {}, {"--wrong-head", "fchk"}},
    {"code39_item7_esc", 7, 39, {}, {"--delay", "fchk:3000"}, Files::usual, Act::esc, "\nrx 86"},
    {"code39", 7, 39, {}, {"--delay", "fchk:3000"}, Files::usual, Act::esc, "\nrx 86", std::nullopt,
     "hhwriter"},

    // Item 3.
    {"code18_no_write_mode_ack", 3, 18, {"50:100"}, {"--silent", "wmode"}},
    {"code37_esc_in_write_mode_request", 3, 37, {}, {"--silent", "wmode"}, Files::usual, Act::esc, "rx d6"},
};
// clang-format on

// One case for one deliverable.
struct CodeRun {
    CodeCase c;
    Deliverable d;
};

void PrintTo(const CodeRun& run, std::ostream* os)
{
    *os << run.d.name << "/" << run.c.name;
}

std::vector<CodeRun> code_runs()
{
    const std::vector<Deliverable> back_ends = deliverables({"fwriter13", "fwriterk"});
    std::vector<CodeRun> runs;
    for (const CodeCase& c : kCases) {
        if (c.deliverable) {
            runs.push_back({c, deliverable(c.deliverable)});
            continue;
        }
        for (const Deliverable& d : back_ends)
            runs.push_back({c, d});
    }
    for (CodeRun& run : runs) {
        for (std::string& option : run.c.target)
            option = for_deliverable(option, run.d, false);
    }
    return runs;
}

class Outcome : public ::testing::TestWithParam<CodeRun> {};

TEST_P(Outcome, IsShownByItsCode)
{
    const CodeCase& c = GetParam().c;
    const std::string deliverable = GetParam().d.name;
    WriterRun run({deliverable, edited(usual_lines(), c.edits), c.target});
    std::mt19937 rng(c.code);
    std::string data(kRangeEnd, '\0');
    for (char& b : data)
        b = static_cast<char>(rng() | 1);  // never 0: programmed over zeros, every byte fails
    switch (c.files) {
    case Files::usual:
    case Files::zeroed_flash:
    case Files::sum_file_is_folder:
    case Files::sum_file_is_full: run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, data)); break;
    case Files::no_write_data: break;
    case Files::short_write_data: run.dir().write(kImageFile, data.substr(0, kRangeEnd / 2 + 1)); break;
    case Files::unreadable_data: ASSERT_EQ(symlink("/proc/self/mem", run.dir().file(kImageFile).c_str()), 0); break;
    }
    if (c.files == Files::zeroed_flash)
        run.dir().write("flash.bin", std::string(kFlashSize, '\0'));
    if (c.files == Files::sum_file_is_folder)
        run.dir().write(std::string(kSumFile) + "/inside", "");
    if (c.files == Files::sum_file_is_full) {
        ASSERT_EQ(symlink("/dev/full", run.dir().file(kSumFile).c_str()), 0);
    }

    ASSERT_TRUE(run.start()) << run.failure();
    if (c.item != 3) {
        ASSERT_TRUE(run.write_mode()) << run.failure();
    }
    const auto from = run.begin_item(c.item, c.code == 56 ? key::esc : key::enter);
    ASSERT_TRUE(from) << run.failure();
    if (c.act != Act::none) {
        const std::string after = for_deliverable(c.after, GetParam().d, true);
        ASSERT_TRUE(run.wait_log(after)) << "no \"" << after << "\" in the frame log:\n" << run.target_log();
        switch (c.act) {
        case Act::esc: run.session().send(key::esc); break;
        case Act::remove_write_data: ASSERT_EQ(unlink(run.dir().file(kImageFile).c_str()), 0); break;
        case Act::shorten_write_data:
            ASSERT_EQ(truncate(run.dir().file(kImageFile).c_str(), kShortenedLength), 0);
            break;
        case Act::none: break;
        }
    }
    const auto shown = run.outcome(*from);
    ASSERT_TRUE(shown) << run.failure();

    const std::string format = message_format(deliverable, c.code);
    if (c.code == 3) {
        EXPECT_EQ(*shown, message_text(deliverable, 3, kImageDosName) + kEscWait + "\n");
    } else if (c.address) {
        EXPECT_EQ(*shown, message_text(deliverable, c.code, "", 0, 0, *c.address) + kEscWait + "\n");
    } else {
        EXPECT_EQ(shown->find(message_fixed_part(deliverable, c.code)), 0u) << *shown;
        if (format.find("@ADDR") != std::string::npos) {
            EXPECT_NE(shown->find("transfering sector address = "), std::string::npos) << *shown;
        }
        const bool end_return = c.code == 18 || c.code == 37;
        EXPECT_NE(shown->find(end_return ? kEndReturn : kEscWait), std::string::npos) << *shown;
    }
    // The progress of a block whose read fails is still shown, then nothing more.
    if (c.files == Files::unreadable_data && GetParam().d.block_progress) {
        const std::string raw = run.session().raw();
        EXPECT_NE(raw.find(block_progress_lines(1)), std::string::npos) << raw;
        EXPECT_EQ(raw.find("Block 1"), std::string::npos) << raw;
    }
    if (c.during_blocks) {
        EXPECT_EQ(run.target_log().find("\nrx 84 "), std::string::npos) << "an end-of-data frame after the report";
        run.stop_target();
    }
    if (c.item == 4 && c.code != 3 && c.code != 34) {
        EXPECT_FALSE(run.dir().exists(kSumFile)) << "a checksum file after a failed walk";
    }
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
}

INSTANTIATE_TEST_SUITE_P(Codes, Outcome, ::testing::ValuesIn(code_runs()),
                         [](const auto& test) { return std::string(test.param.d.name) + "_" + test.param.c.name; });

}  // namespace
