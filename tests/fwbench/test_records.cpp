// What fwbench makes of a writer's lines, read through take_line as they come from the FIFO, and
// the final record of a unit as a JSON line and back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fwbench/final_record.h"
#include "fwbench/unit.h"

namespace {

using namespace fwbench;

// These lines hold few keys on purpose: the reader has to manage without time, device or parameter
// file.
const std::string kWmodeOk = R"({"item":3,"code":0,"seconds":0.01})";
const std::string kHalfway = R"({"item":4,"progress":{"bytes":4096,"of":8192}})";
// In a raw string the double backslash is JSON's own escape, so the message read back has a single
// one, like the ordinary string "C:\\IMAGE.BIN" in the table below.
const std::string kWritten =
    R"({"deliverable":"fwriter13","item":4,"code":3,"message":"Flash Memory was written successfully.[C:\\IMAGE.BIN]",)"
    R"("ranges":[{"start":0,"end":8192,"sum":1031709,"bytes":8192}],"fullsum":266329629})";

// A unit after the writer's lines and its exit.
struct Case {
    const char* what;
    std::vector<std::string> lines;
    UnitState while_running;  // after the lines
    // An exit status from 0 up is turned into a wait status below, and -1 stands for an end by
    // SIGTERM.
    int exit_status;          // the writer's exit status; -1: SIGTERM
    bool stopped;             // fwbench was asked to stop
    UnitState ended;
    Outcome outcome;
    std::optional<int> code;
    // Compared whole. It is the writer's message on one line or, when no record tells of a failure
    // or a finished write, a sentence about how the writer ended.
    std::string message;  // the final record's message
    // A part of the unit's message, which may add the code and advice to the text of the record:
    // "(code 18); switch the unit off and on".
    std::string shown;    // the table's message holds it
    bool device_lost;
    // A range of 0 bytes is possible, so -1 is what tells that there is no range.
    int64_t range_bytes;  // the first range's bytes; -1: no range
};

TEST(UnitLines, StateMessageAndFinalRecordComeFromTheWritersLines)
{
    // The rules behind the rows: an exit status of 0 does not make a unit written without the
    // record of the write. A lost device stays the verdict even when a failure record follows. A
    // stop turns an unfinished unit into stopped but leaves a failure as it is. A line with a
    // wrong type, or with an item but neither code nor progress, changes nothing.
    const std::vector<Case> cases = {
        {"written", {kWmodeOk, kHalfway, kWritten}, UnitState::written, 0, false, UnitState::written,
         Outcome::written, 3, "Flash Memory was written successfully.[C:\\IMAGE.BIN]", "successfully", false, 8192},
        {"device gone at the first progress line that says so",
         {kWmodeOk, R"({"item":4,"device_lost":true,"progress":{"bytes":1024,"of":8192}})"}, UnitState::device_gone,
         0, false, UnitState::device_gone, Outcome::failed, std::nullopt, "the writer ended with status 0 before the write",
         "status 0", true, -1},
        {"device gone, then the writer's record with the bytes the device took",
         {kWmodeOk, R"({"item":4,"device_lost":true,"progress":{"bytes":1024,"of":8192}})",
          R"({"item":4,"code":33,"message":"Cannot receive Erase-Completion.","device_lost":true,)"
          R"("ranges":[{"start":0,"end":8192,"sum":5,"bytes":1024}]})"},
         UnitState::device_gone, 0, false, UnitState::device_gone, Outcome::failed, 33,
         "Cannot receive Erase-Completion.", "Cannot receive Erase-Completion. (code 33)", true, 1024},
        {"no write-mode answer", {R"({"item":3,"code":18,"message":"Cannot receive Write-Mode ACK."})"},
         UnitState::no_answer, 0, false, UnitState::no_answer, Outcome::no_answer, 18, "Cannot receive Write-Mode ACK.",
         "Cannot receive Write-Mode ACK. (code 18); switch the unit off and on", false, -1},
        {"a parameter file the writer refuses",
         {R"({"item":0,"code":17,"message":"Wrong description with parameter(s) or value range(s).\nRewrite correctly."})"},
         UnitState::could_not_start, 1, false, UnitState::could_not_start, Outcome::could_not_start, 17,
         "Wrong description with parameter(s) or value range(s). Rewrite correctly.", "Rewrite correctly. (code 17)",
         false, -1},
        {"an erase fault", {kWmodeOk, R"({"item":4,"code":29,"message":"WSM BUSY occurred."})"}, UnitState::failed, 0,
         false, UnitState::failed, Outcome::failed, 29, "WSM BUSY occurred.", "WSM BUSY occurred. (code 29)", false, -1},
        {"stopped while writing", {kWmodeOk, kHalfway}, UnitState::writing, -1, true, UnitState::stopped,
         Outcome::stopped, std::nullopt, "the writer ended by signal Terminated", "signal Terminated", false, -1},
        {"a failure before the stop stays a failure",
         {kWmodeOk, R"({"item":4,"code":29,"message":"WSM BUSY occurred."})"}, UnitState::failed, -1, true,
         UnitState::failed, Outcome::failed, 29, "WSM BUSY occurred.", "(code 29)", false, -1},
        {"lines that are no record change nothing",
         {"not json", R"({"progress":7})", R"({"item":"4","code":3})", R"({"item":4})", "[1,2]"}, UnitState::starting,
         0, false, UnitState::failed, Outcome::failed, std::nullopt, "the writer ended with status 0 before the write",
         "before the write", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unit unit;
        // Set by hand because the lines do not carry them; they must come out again in the final
        // record.
        unit.number = 3;
        unit.device = "/dev/ttyUSB2";
        unit.folder = ::testing::TempDir();  // its stderr.txt is not there: the writer said nothing
        for (const std::string& line : c.lines)
            take_line(unit, line);
        // One side is made a std::string so that the names are compared as text, and a failure
        // prints names instead of numbers.
        EXPECT_EQ(state_name(unit.state), std::string(state_name(c.while_running)));
        // end_unit takes the status as wait() gives it: the exit status in the second byte, a
        // signal's number in the lowest. Exit status 1 is thus 256, and SIGTERM stands as it is.
        end_unit(unit, c.exit_status < 0 ? SIGTERM : c.exit_status << 8, c.stopped);
        EXPECT_EQ(state_name(unit.state), std::string(state_name(c.ended)));
        // Looked at after end_unit, which has the last word on the message.
        EXPECT_NE(unit.message.find(c.shown), std::string::npos) << unit.message;
        const FinalRecord r = final_record(unit, "20261231-120000", "W.DAT");
        EXPECT_EQ(outcome_name(r.outcome), std::string(outcome_name(c.outcome)));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.device_lost, c.device_lost);
        EXPECT_EQ(r.ranges.empty() ? -1 : r.ranges.front().bytes, c.range_bytes);
        EXPECT_EQ(r.unit, 3);
        EXPECT_EQ(r.device, "/dev/ttyUSB2");
    }
}

// Sets each field that expect_same compares. The test of broken records searches the line made
// from this for texts such as "unit":12 and "code":3, so a changed value here has to be changed
// there too.
FinalRecord full_record()
{
    FinalRecord r;
    r.run = "20261231-120000";
    r.unit = 12;
    r.slot = 4;
    r.label = "A4";
    r.device = "/dev/ttyUSB3";
    r.folder = "fwbench-units/20261231-120000/4";
    r.deliverable = "fwriter13";
    r.paramfile = "W.DAT";
    r.started = "2026-12-31T12:00:00+01:00";
    r.ended = "2026-12-31T12:00:01+01:00";
    // A quarter can be held exactly in binary, so no rounding gets into the comparison.
    r.seconds = 1.25;
    r.outcome = Outcome::written;
    r.code = 3;
    r.message = "Flash Memory was written successfully.[C:\\IMAGE.BIN]";
    // The first sum is above the largest signed 32-bit number, so it would come back changed if it
    // passed through an int32_t.
    r.ranges = {{0, 0x2000, 0xFEDCBA98, 8192}, {0x10000, 0x10100, 7, 256}};
    // The largest 32-bit value; one more is among the broken records below.
    r.fullsum = 0xFFFFFFFF;
    // Zero is a sum like any other and must not come back as an empty field.
    r.expected_fullsum = 0;
    r.device_lost = true;
    return r;
}

// A field added to FinalRecord has to be added here and in full_record(), or the round trip does
// not check it.
void expect_same(const FinalRecord& a, const FinalRecord& b)
{
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.unit, b.unit);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.folder, b.folder);
    EXPECT_EQ(a.deliverable, b.deliverable);
    EXPECT_EQ(a.paramfile, b.paramfile);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.ended, b.ended);
    EXPECT_DOUBLE_EQ(a.seconds, b.seconds);
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.message, b.message);
    // Returns from this function on unequal sizes, so the loop does not index past the shorter
    // list.
    ASSERT_EQ(a.ranges.size(), b.ranges.size());
    for (size_t i = 0; i < a.ranges.size(); ++i) {
        EXPECT_EQ(a.ranges[i].start, b.ranges[i].start);
        EXPECT_EQ(a.ranges[i].end, b.ranges[i].end);
        EXPECT_EQ(a.ranges[i].sum, b.ranges[i].sum);
        EXPECT_EQ(a.ranges[i].bytes, b.ranges[i].bytes);
    }
    EXPECT_EQ(a.fullsum, b.fullsum);
    EXPECT_EQ(a.expected_fullsum, b.expected_fullsum);
    EXPECT_EQ(a.device_lost, b.device_lost);
}

TEST(FinalRecordLine, ReadsBackWhatItWrote)
{
    FinalRecord none;  // every optional field empty, every outcome by name
    // Quotes and a tab have to be escaped in the line and be the same again afterwards.
    none.message = "line \"one\"\ttwo";
    for (const Outcome outcome :
         {Outcome::written, Outcome::failed, Outcome::no_answer, Outcome::could_not_start, Outcome::stopped}) {
        none.outcome = outcome;
        // The records in the list are const, hence the copy that takes the outcome. Five outcomes
        // and two records make ten round trips.
        for (const FinalRecord& r : {full_record(), none}) {
            FinalRecord with = r;
            with.outcome = outcome;
            const std::string line = final_record_line(with);
            SCOPED_TRACE(line);
            // The line comes without its line end, so whoever writes it out adds that.
            EXPECT_EQ(line.find('\n'), std::string::npos);
            const auto back = final_record_from_line(line);
            ASSERT_TRUE(back);
            expect_same(*back, with);
        }
    }
    // An empty code is written as null, not left out.
    EXPECT_NE(final_record_line(none).find(R"("code":null)"), std::string::npos);
}

TEST(FinalRecordLine, OtherLinesAndBrokenRecordsAreNoFinalRecord)
{
    std::string whole = final_record_line(full_record());
    // Changes the first place where `from` stands in a good line, so each broken record differs
    // from a valid one in one point. If the text is not found, the check names it.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string line = whole;
        const size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? line : line.replace(at, from.size(), to);
    };
    // After the lines of other kinds, each record breaks one rule: `final` must be the boolean
    // true and not 1, the outcome a known name, and numbers must be whole and fit their field.
    // 4294967296 is one too many for 32 bits. The message key must be there, and each range must
    // be an object.
    const std::vector<std::string> lines = {
        "",
        "not json",
        R"({"item":4,"code":3})",
        R"({"item":4,"progress":{"bytes":1,"of":2}})",
        with(R"("final":true)", R"("final":false)"),
        with(R"("final":true)", R"("final":1)"),
        with(R"("outcome":"written")", R"("outcome":"burnt")"),
        with(R"("unit":12)", R"("unit":"12")"),
        with(R"("unit":12)", R"("unit":99999999999)"),
        with(R"("code":3)", R"("code":3.5)"),
        with(R"("fullsum":4294967295)", R"("fullsum":4294967296)"),
        with(R"("fullsum":4294967295)", R"("fullsum":-1)"),
        with(R"("bytes":8192)", R"("bytes":"8192")"),
        with(R"("ranges":[)", R"("ranges":[7,)"),
        with(R"("device_lost":true)", R"("device_lost":"yes")"),
        with(R"(,"message":)", R"(,"note":)"),
        whole.substr(0, whole.size() / 2),  // a torn line
    };
    for (const std::string& line : lines)
        EXPECT_FALSE(final_record_from_line(line)) << line;
}

}  // namespace
