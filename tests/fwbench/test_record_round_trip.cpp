// The result record from end to end inside one process: the writer's recorder writes a record of
// every kind (each item's, progress lines, the failed start, a device that goes and comes back)
// on surroundings of the test's own (its clock, its device, its lines), and fwbench reads those
// lines through a pipe with its own reader, as they come from a unit's FIFO. Every key of every
// line is checked, and what fwbench makes of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/result_record.h"
#include "app/state.h"
#include "fwbench/unit.h"
#include "record/result_record_keys.h"

namespace {

using namespace std::chrono_literals;
// Ordered: the keys are checked in the order the writer writes them.
using Json = nlohmann::ordered_json;
namespace key = result_record::key;
namespace range_key = result_record::range_key;
namespace progress_key = result_record::progress_key;

// Returned by each call of local_time(), so the time key can be compared like any other key and no
// real time of day enters the test.
constexpr const char kTime[] = "2027-01-01T03:04:05+09:00";
constexpr const char kDevice[] = "/dev/ttyUSB3";
constexpr uint32_t kLine72 = 0x0FEFC54C;

// The writer's surroundings as the test sets them: a clock that moves when told, COM1's device
// there or away, and the lines appended.
class TestSurroundings final : public RecordSurroundings {
public:
    Clock::time_point at{};
    // The cases set the first value to true while the device is away. The second keeps its number
    // after the device is back, so the loss still shows then.
    Com1Presence com1;
    // One element for each append(), line end included; the test checks that no element holds two
    // lines or half of one.
    std::vector<std::string> lines;

    bool active() override { return true; }
    Clock::time_point now() override { return at; }
    std::string local_time() override { return kTime; }
    std::string device() override { return kDevice; }
    Com1Presence presence() override { return com1; }
    void append(const std::string& line) override { lines.push_back(line); }
};

struct Writer {
    // Must stay declared before `recorder`: members are built in this order, and the recorder is
    // built on `around`. The cases go on changing `around` afterwards, and the recorder has to see
    // each change.
    TestSurroundings around;
    ResultRecorder recorder{around};

    // `n` data bytes, one each `every`.
    void send(int n, std::chrono::milliseconds every = 100ms)
    {
        // The clock moves before the byte is reported, so byte n arrives at n times `every`. At
        // 100 ms the fifth byte comes at 0.5 s and the tenth at 1.0 s, which is where the cases
        // expect progress lines.
        for (int i = 0; i < n; ++i) {
            around.at += every;
            recorder.data_byte();
        }
    }
    void shows(MessageCode code, const std::string& text, bool closes = true, std::chrono::milliseconds after = 0ms)
    {
        // The time passes before the message is shown, so it counts towards the item: 1.2 s of
        // data and 300 ms here give 1.5 seconds in the record.
        around.at += after;
        recorder.message(code, text, closes);
    }
};

// An item's record as the writer writes it: what every record holds, then `rest` in order,
// then seconds and device_lost.
Json item_record(int item, int code, const Json& rest, double seconds, bool lost = false)
{
    Json r = {{key::time, kTime},     {key::deliverable, FW_DELIVERABLE},
              {key::device, kDevice}, {key::paramfile, "LINE1.DAT"},
              {key::item, item},      {key::code, code}};
    // Keys are appended as they come, so the order in which a case lists them is part of what is
    // checked. An empty `{}` for `rest` is a JSON null, over which this loop does nothing, as for
    // item 3 with its ACK.
    for (const auto& [name, value] : rest.items())
        r[name] = value;
    r[key::seconds] = seconds;
    // The key stands in the record when the device was lost and is left out otherwise; it is not
    // written as false.
    if (lost)
        r[key::device_lost] = true;
    return r;
}

// A progress line is shorter than an item's record: it has neither deliverable, parameter file nor
// code. `of` is the number given to data_to_send(), and `bytes` counts what went out while the
// device was there.
Json progress(int item, int64_t bytes, int64_t of, bool lost = false)
{
    Json p = {{key::time, kTime},
              {key::device, kDevice},
              {key::item, item},
              {key::progress, {{progress_key::bytes, bytes}, {progress_key::of, of}}}};
    if (lost)
        p[key::device_lost] = true;
    return p;
}

// `end` is the address after the last byte: 0x100 to 0x104 is 4 bytes. `bytes` is what was really
// sent, so a range cut short has fewer than end - start. The sum is handed to write_range() by the
// case, because data_byte() carries no value from which it could be formed.
Json range(int32_t start, int32_t end, uint32_t sum, int64_t bytes)
{
    return {{range_key::start, start}, {range_key::end, end}, {range_key::sum, sum}, {range_key::bytes, bytes}};
}

// What fwbench's reader makes of the lines.
struct Reading {
    fwbench::UnitState state;
    // -1 when no progress line has been read, as in a write that stops within its first half
    // second.
    int percent;
    // The code of the last record, but empty after item 3 with code 0, since the write is still to
    // come.
    std::optional<int> code;
    // Set by the records of the write, items 2 and 4; items 0, 3, 5, 6 and 7 leave it empty.
    std::optional<int> write_code;
    // The record's message with each line end turned into a space. "occurred.\n  ---" has two
    // spaces of its own and so is expected with three.
    std::string reason;
    std::vector<fwbench::RangeSum> ranges;
    std::optional<uint32_t> fullsum;
    // Filled where the record has the key for the expected sum, which is after a comparison (code
    // 52, items 2 and 6).
    std::optional<uint32_t> expected_fullsum;
    bool device_lost;
};

struct Case {
    const char* what;
    // Plays the writer's part on a Writer made for this case alone, so the clock starts anew and
    // no lines are left from the case before.
    std::function<void(Writer&)> run;
    std::vector<Json> lines;  // as written, in order
    Reading read;
};

// These texts have no line end at the close. The cases add "\n" when they show them, and the
// record is expected without it, while line ends inside the text stay.
const std::string kWritten = "Flash Memory was written successfully.[C:\\IMAGE.BIN]";
// The two figures in the text are kLine72 and the 0x1234 that the cases pass to fullsum().
const std::string kCompared = "Full Check-Sum comparison finished.\nFull Check-Sum of Parameter-File:fefc54c H\n"
                              "Calculated value of T/U         :1234 H";
const std::string kRead = "Full Check-Sum calculation finished successfuly.\nFull Check-Sum = 1234 H";
const std::string kWsmBusy = "WSM BUSY occurred.\n  --- transfering sector address = 200 H";
const std::string kNotFound = "Parameter file not found.\nMake a parameter file.";

// The write of item 4 or 2 over two ranges of 8 and 4 bytes, 12 bytes in all, 100 ms a byte.
void two_ranges(Writer& w, int item)
{
    // The order matters: the total comes before the first byte, and each range is reported after
    // its own bytes. The recorder gives a range the bytes counted since the range before it, here
    // 8 and then 4.
    w.recorder.item_begin(item);
    w.recorder.data_to_send(12);
    w.send(8);
    w.recorder.write_range(0, 8, 36);
    w.send(4);
    w.recorder.write_range(0x100, 0x104, 10);
}

// The Reading of each case is filled by position: state, percent, code, write code, reason,
// ranges, full sum, expected sum, device lost. A field put in between shifts the values after it
// in all cases.
std::vector<Case> cases()
{
    using fwbench::UnitState;
    // Empty braces would make a null in this library, so the empty list has to be made by name.
    const Json no_ranges = Json::array();
    // clang-format off
    return {
        {"item 4 written: progress twice a second and at the last byte, ranges, full sum, checksum file",
         [](Writer& w) {
             // Twelve bytes take 1.2 s. Lines are due at 0.5 s (5 bytes) and 1.0 s (10 bytes), and
             // the last byte brings one at 1.2 s although only 0.2 s have passed since the line
             // before.
             two_ranges(w, 4);
             w.recorder.fullsum(0x1234);
             w.recorder.sumfile("LINE1.SUM");
             w.shows(MessageCode::flash_written, kWritten + "\n", true, 300ms);
             w.around.at += 5s;  // the message waits for a key: no part of the item's time
             w.recorder.item_end();
         },
         {progress(4, 5, 12), progress(4, 10, 12), progress(4, 12, 12),
          item_record(4, 3,
                      {{key::message, kWritten},
                       {key::file, "C:\\IMAGE.BIN"},
                       {key::ranges, {range(0, 8, 36, 8), range(0x100, 0x104, 10, 4)}},
                       {key::fullsum, 0x1234},
                       {key::sumfile, "LINE1.SUM"}},
                      1.5)},
         {UnitState::written, 100, 3, 3, kWritten, {{0, 8, 36, 8}, {0x100, 0x104, 10, 4}}, 0x1234, std::nullopt,
          false}},
        {"item 3 with the target's ACK: no message, the write follows",
         [](Writer& w) {
             w.recorder.item_begin(3);
             // With no message shown the record has code 0 and no message key, and its seconds are
             // these 250 ms.
             w.around.at += 250ms;
             w.recorder.item_end();
         },
         {item_record(3, 0, {}, 0.25)},
         {UnitState::writing, -1, std::nullopt, std::nullopt, "", {}, std::nullopt, std::nullopt, false}},
        {"item 3 without an ACK: code 18, no answer",
         [](Writer& w) {
             w.recorder.item_begin(3);
             w.shows(MessageCode::no_write_mode_ack, "Cannot receive Write-Mode ACK.\n", true, 2s);
             w.recorder.item_end();
         },
         {item_record(3, 18, {{key::message, "Cannot receive Write-Mode ACK."}}, 2.0)},
         {UnitState::no_answer, -1, 18, std::nullopt, "Cannot receive Write-Mode ACK.", {}, std::nullopt,
          std::nullopt, false}},
        {"item 2 whose full sum is not line 72's: both in the record",
         [](Writer& w) {
             // In a write item code 52 makes the unit failed, though all bytes went out and the
             // percentage is 100. The same code in item 6 further down does not touch the unit's
             // state.
             two_ranges(w, 2);
             w.recorder.fullsum(0x1234);
             w.shows(MessageCode::full_checksum_compared, kCompared + "\n");
             w.recorder.item_end();
         },
         {progress(2, 5, 12), progress(2, 10, 12), progress(2, 12, 12),
          item_record(2, 52,
                      {{key::message, kCompared},
                       {key::file, "C:\\IMAGE.BIN"},
                       {key::ranges, {range(0, 8, 36, 8), range(0x100, 0x104, 10, 4)}},
                       {key::fullsum, 0x1234},
                       {key::expected, kLine72}},
                      1.2)},
         {UnitState::failed, 100, 52, 52, "Full Check-Sum comparison finished. Full Check-Sum of Parameter-File:fefc54c "
                                          "H Calculated value of T/U         :1234 H",
          {{0, 8, 36, 8}, {0x100, 0x104, 10, 4}}, 0x1234, kLine72, false}},
        {"item 4 stopped by the target: the range as far as it went",
         [](Writer& w) {
             w.recorder.item_begin(4);
             w.recorder.data_to_send(12);
             // Three bytes take 0.3 s, too short for a progress line, so the percentage stays at
             // -1. The range keeps its planned end of 8 and shows 3 bytes.
             w.send(3);
             w.recorder.write_range(0, 8, 6);
             w.shows(MessageCode::wsm_busy, kWsmBusy + "\n");
             w.recorder.item_end();
         },
         {item_record(4, 29,
                      {{key::message, kWsmBusy}, {key::file, "C:\\IMAGE.BIN"}, {key::ranges, {range(0, 8, 6, 3)}}},
                      0.3)},
         {UnitState::failed, -1, 29, 29, "WSM BUSY occurred.   --- transfering sector address = 200 H", {{0, 8, 6, 3}},
          std::nullopt, std::nullopt, false}},
        {"item 4 with ESC at the file name: no file, no range",
         [](Writer& w) {
             // FILENAME still holds C:\IMAGE.BIN here, so the record has to leave the file out by
             // itself. The ranges key stays, with an empty list.
             w.recorder.item_begin(4);
             w.shows(MessageCode::esc_at_write_file_name,
                     "Flash-Memory writing. Transaction discontinued while inputting File name.\n", true, 1s);
             w.recorder.item_end();
         },
         {item_record(4, 56,
                      {{key::message, "Flash-Memory writing. Transaction discontinued while inputting File name."},
                       {key::ranges, no_ranges}},
                      1.0)},
         {UnitState::failed, -1, 56, 56, "Flash-Memory writing. Transaction discontinued while inputting File name.",
          {}, std::nullopt, std::nullopt, false}},
        {"item 4 whose device goes and comes back: said at once, the bytes sent meanwhile not counted",
         [](Writer& w) {
             // Nine bytes are sent and six count. Two are out at 0.2 s; the byte at 0.3 s finds
             // the device away and brings a line with 2 at once. The three sent meanwhile are
             // dropped. The byte at 0.6 s is the third that counts, and the one at 0.9 s the sixth
             // and last.
             w.recorder.item_begin(4);
             w.recorder.data_to_send(6);
             w.send(2);
             w.around.com1 = {true, 1};
             w.send(3);  // dropped on the way
             // The device is back, but the loss stays with the item: the later lines and the
             // record still say device_lost, while the unit ends as written with 100 percent.
             w.around.com1 = {false, 1};
             w.send(4);
             w.recorder.write_range(0, 6, 21);
             w.shows(MessageCode::flash_written, kWritten + "\n");
             w.recorder.item_end();
         },
         {progress(4, 2, 6, true), progress(4, 3, 6, true), progress(4, 6, 6, true),
          item_record(4, 3,
                      {{key::message, kWritten}, {key::file, "C:\\IMAGE.BIN"}, {key::ranges, {range(0, 6, 21, 6)}}},
                      0.9, true)},
         {UnitState::written, 100, 3, 3, kWritten, {{0, 6, 21, 6}}, std::nullopt, std::nullopt, true}},
        {"item 4 with the device away from the start: nothing counted, lost from the first line on",
         [](Writer& w) {
             // The device is away before the item begins, so there is no change to notice during
             // the item; the loss has to come from the presence as it stands.
             w.around.com1 = {true, 3};
             w.recorder.item_begin(4);
             w.recorder.data_to_send(4);
             // None of the six bytes counts. The total of 4 is never reached, and a single line
             // with 0 of 4 is expected although 0.6 s go by. With the loss, code 19 reads as
             // device_gone rather than failed.
             w.send(6);
             w.recorder.write_range(0, 4, 10);
             w.shows(MessageCode::no_write_completion, "Cannot receive Write-Completion.\n");
             w.recorder.item_end();
         },
         {progress(4, 0, 4, true),
          item_record(4, 19,
                      {{key::message, "Cannot receive Write-Completion."}, {key::file, "C:\\IMAGE.BIN"},
                       {key::ranges, {range(0, 4, 10, 0)}}},
                      0.6, true)},
         {UnitState::device_gone, 0, 19, 19, "Cannot receive Write-Completion.", {{0, 4, 10, 0}}, std::nullopt,
          std::nullopt, true}},
        {"item 6: both full sums",
         [](Writer& w) {
             // A check-sum item is no write: the unit stays at starting and has no write code, but
             // both sums are taken over.
             w.recorder.item_begin(6);
             w.recorder.fullsum(0x1234);
             w.shows(MessageCode::full_checksum_compared, kCompared + "\n", true, 750ms);
             w.recorder.item_end();
         },
         {item_record(6, 52, {{key::message, kCompared}, {key::fullsum, 0x1234}, {key::expected, kLine72}}, 0.75)},
         {UnitState::starting, -1, 52, std::nullopt, "Full Check-Sum comparison finished. Full Check-Sum of "
                                                     "Parameter-File:fefc54c H Calculated value of T/U         :1234 H",
          {}, 0x1234, kLine72, false}},
        {"item 7: the full sum read",
         [](Writer& w) {
             // FULLCHKSUM is set in this case too, yet the record has no expected sum, because the
             // message is not that of a comparison.
             w.recorder.item_begin(7);
             w.recorder.fullsum(0x1234);
             w.shows(MessageCode::full_checksum_read, kRead + "\n", true, 500ms);
             w.recorder.item_end();
         },
         {item_record(7, 27, {{key::message, kRead}, {key::fullsum, 0x1234}}, 0.5)},
         {UnitState::starting, -1, 27, std::nullopt,
          "Full Check-Sum calculation finished successfuly. Full Check-Sum = 1234 H", {}, 0x1234, std::nullopt, false}},
        {"item 5: the write-data file made",
         [](Writer& w) {
             w.recorder.item_begin(5);
             w.shows(MessageCode::write_data_made, "Making Write-Data finished successfully.[C:\\IMAGE.BIN]\n",
                     true, 4s);
             w.recorder.item_end();
         },
         {item_record(5, 45,
                      {{key::message, "Making Write-Data finished successfully.[C:\\IMAGE.BIN]"},
                       {key::file, "C:\\IMAGE.BIN"}},
                      4.0)},
         {UnitState::starting, -1, 45, std::nullopt, "Making Write-Data finished successfully.[C:\\IMAGE.BIN]", {},
          std::nullopt, std::nullopt, false}},
        {"the parameter file not found: item 0 with the message shown, and no menu item recorded",
         [](Writer& w) {
             // This message does not close anything and is replaced by the later one, so its code
             // page 932 bytes do not reach the record.
             w.shows(MessageCode::starting_program, "Starting program now \xA5\xA5\xA5\n\n", false);
             w.recorder.item_begin(1);  // item 1 has no record
             w.recorder.item_end();
             w.shows(MessageCode::parameter_file_not_found, kNotFound + "\n", false);
             // Writes the record under item 0, with the text last shown and 0 seconds, since no
             // item was running.
             w.recorder.start_failure(MessageCode::parameter_file_not_found);
         },
         {item_record(0, 16, {{key::message, kNotFound}}, 0.0)},
         {UnitState::could_not_start, -1, 16, std::nullopt, "Parameter file not found. Make a parameter file.", {},
          std::nullopt, std::nullopt, false}},
    };
    // clang-format on
}

// The lines through a pipe, read back as fwbench reads a unit's FIFO, and taken one by one.
fwbench::Unit read_back(const std::vector<std::string>& lines)
{
    int ends[2];
    // Everything is written before anything is read, so the lines of a case must fit into the
    // pipe's buffer. Being non-blocking, a full pipe makes the write below fail its check instead
    // of hanging the test.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    fwbench::Unit unit;
    unit.fifo = ends[0];
    for (const std::string& line : lines)
        EXPECT_EQ(::write(ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(ends[1]);
    // The write end is closed by now, so this one call can take all lines and then meet the end of
    // the file, which is what sets `fifo` to -1.
    for (const std::string& line : fwbench::read_lines(unit))
        fwbench::take_line(unit, line);
    EXPECT_EQ(unit.fifo, -1);  // read to the end
    return unit;
}

TEST(RecordRoundTrip, EveryKindOfRecordIsReadBackAsWritten)
{
    std::strcpy(PARFILE, "LINE1.DAT");
    std::strcpy(FILENAME, "C:\\IMAGE.BIN");
    FULLCHKSUM = kLine72;
    count[7][2] = 1;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Writer w;
        c.run(w);
        // Stops here on a wrong number of lines, as the loop indexes both lists.
        ASSERT_EQ(w.around.lines.size(), c.lines.size());
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& line = w.around.lines[i];
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), '\n');
            // Line ends inside a message have to be escaped in the JSON; a bare one would split
            // the record for a reader that goes by lines.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line each
            // Ordered objects are equal when their keys also stand in the same order, so a moved,
            // added or dropped key fails here.
            EXPECT_EQ(Json::parse(line), c.lines[i]) << "line " << i;
        }

        const fwbench::Unit unit = read_back(w.around.lines);
        const Reading& want = c.read;
        EXPECT_EQ(unit.state, want.state) << fwbench::state_name(unit.state);
        EXPECT_EQ(unit.percent, want.percent);
        EXPECT_EQ(unit.code, want.code);
        EXPECT_EQ(unit.write_code, want.write_code);
        EXPECT_EQ(unit.reason, want.reason);
        EXPECT_EQ(unit.had_record, true);
        EXPECT_EQ(unit.deliverable, FW_DELIVERABLE);
        EXPECT_EQ(unit.fullsum, want.fullsum);
        EXPECT_EQ(unit.expected_fullsum, want.expected_fullsum);
        EXPECT_EQ(unit.device_lost, want.device_lost);
        ASSERT_EQ(unit.ranges.size(), want.ranges.size());
        for (size_t i = 0; i < want.ranges.size(); ++i) {
            EXPECT_EQ(unit.ranges[i].start, want.ranges[i].start) << "range " << i;
            EXPECT_EQ(unit.ranges[i].end, want.ranges[i].end) << "range " << i;
            EXPECT_EQ(unit.ranges[i].sum, want.ranges[i].sum) << "range " << i;
            EXPECT_EQ(unit.ranges[i].bytes, want.ranges[i].bytes) << "range " << i;
        }
    }
}

// Names as the parameter file and the operator give them are code page 932; the record holds
// them in UTF-8, and a byte that is no character as U+FFFD.
TEST(RecordRoundTrip, NamesAreReadBackInUtf8)
{
    // The bytes B1 and B2 become U+FF71 and U+FF72, three bytes each in UTF-8. The dot also ends
    // the hex escape: a letter from A to F in its place would be read as part of it.
    std::strcpy(PARFILE, "\xB1\xB2.DAT");   // two half-width katakana
    std::strcpy(FILENAME, "C:\\\xA0.BIN");  // a byte that is no character
    count[7][2] = 0;
    Writer w;
    w.recorder.item_begin(5);
    // The message repeats the name in code page 932, so the text of the message has to be
    // converted as well as the two names.
    w.shows(MessageCode::write_data_made, "Making Write-Data finished successfully.[C:\\\xA0.BIN]\n");
    w.recorder.item_end();
    ASSERT_EQ(w.around.lines.size(), 1u);
    const Json r = Json::parse(w.around.lines[0]);
    EXPECT_EQ(r[key::paramfile], "\xEF\xBD\xB1\xEF\xBD\xB2.DAT");
    EXPECT_EQ(r[key::file], "C:\\\xEF\xBF\xBD.BIN");
    const fwbench::Unit unit = read_back(w.around.lines);
    EXPECT_EQ(unit.reason, "Making Write-Data finished successfully.[C:\\\xEF\xBF\xBD.BIN]");
}

}  // namespace
