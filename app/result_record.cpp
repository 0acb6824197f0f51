/*
 * Builds one line of JSON for each recorded menu item, each start-up failure and each progress
 * step, and appends it to the result file. The free functions at the end pass their calls to a
 * single ResultRecorder, which gathers one item's facts between item_begin and item_end. The
 * item's line is written once, by the first closing message or else by item_end. While no item is
 * being recorded its number is 0, and the calls that report data, ranges and checksums change
 * nothing.
 */
#include "app/result_record.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "platform/cp932.h"
#include "platform/result_file.h"
#include "record/result_record_keys.h"
#include "variant.h"

namespace {

using Json = nlohmann::ordered_json;
namespace key = result_record::key;
namespace range_key = result_record::range_key;
namespace progress_key = result_record::progress_key;
namespace rec_item = result_record::item;
// Tested only when a data byte is reported, so a pause in the sending writes no progress lines.
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// The writer's message codes are the record's.
static_assert(result_record::code::no_message == code_number(MessageCode::none));
static_assert(result_record::code::written == code_number(MessageCode::flash_written));
static_assert(result_record::code::no_write_mode_ack == code_number(MessageCode::no_write_mode_ack));
static_assert(result_record::code::full_checksum_read == code_number(MessageCode::full_checksum_read));
static_assert(result_record::code::full_checksum_compared == code_number(MessageCode::full_checksum_compared));

// One decoder serves the whole text because a CP932 character can take two bytes, and the first
// must be remembered until the second arrives.
std::string utf8_from_cp932(const std::string& text)
{
    std::string out;
    Cp932Decoder decoder;
    char buf[cp932_max_out];
    for (const char c : text)
        out.append(buf, cp932_to_utf8(decoder, static_cast<unsigned char>(c), buf));
    return out;
}

// A message as the record holds it: without its last line ends, in UTF-8.
std::string record_text(std::string shown)
{
    // Stripping before the conversion is sound: the line feed byte is never the second byte of a
    // CP932 character.
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    return utf8_from_cp932(shown);
}

// The dump has no indentation and JSON escapes line feeds inside strings, so a record fills
// exactly one line of the file even when its message has several.
std::string line_text(const Json& line)
{
    // Names the operator typed may hold bytes that are no character; they become U+FFFD.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A name entry left with ESC has already stored its keys without a closing NUL: "AB" typed over
// "SAMPLE" leaves "ABMPLE". FILENAME is therefore not reported after those two codes.
bool uses_write_data(int item, MessageCode code)
{
    const bool esc_at_the_name =
        code == MessageCode::esc_at_write_data_name || code == MessageCode::esc_at_write_file_name;
    return (item == rec_item::gang_write || item == rec_item::flash_write || item == rec_item::make_write_data) &&
           !esc_at_the_name;
}

bool sends_data(int item)
{
    return item == rec_item::gang_write || item == rec_item::flash_write;
}

// The program's own surroundings.
class ProgramSurroundings final : public RecordSurroundings {
public:
    bool active() override { return result_file_active(); }
    Clock::time_point now() override { return Clock::now(); }
    std::string local_time() override
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[40];
        char offset[8];
        const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        const size_t m = std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
        // The offset gets a colon, so +0900 becomes +09:00; if it does not have five characters,
        // the time is given without one.
        if (m != 5)
            return std::string(text, n);
        return std::string(text, n) + std::string(offset, 3) + ":" + std::string(offset + 3, 2);
    }
    std::string device() override { return com1_path(); }
    Com1Presence presence() override { return com1_presence(); }
    void append(const std::string& line) override { result_file_append(line); }
};

// Both objects are built at the first call, the surroundings first because the recorder works
// through them, and are destroyed in the reverse order.
ResultRecorder& program_recorder()
{
    static ProgramSurroundings around;
    static ResultRecorder recorder(around);
    return recorder;
}

}  // namespace

void ResultRecorder::write_progress()
{
    Json line;
    line[key::time] = around_.local_time();
    line[key::device] = around_.device();
    line[key::item] = record_.item;
    line[key::progress] = {{progress_key::bytes, record_.bytes_sent}, {progress_key::of, record_.bytes_to_send}};
    if (record_.device_lost)
        line[key::device_lost] = true;
    around_.append(line_text(line));
    // Restarts the interval whatever caused this line, so a line for a lost device also puts off
    // the next timed one.
    record_.last_progress = around_.now();
}

// Looks at COM1's device; true when it has gone or come back since the last look.
bool ResultRecorder::device_changed()
{
    const Com1Presence p = around_.presence();
    // Comparing the number of losses catches a device that went and came back between two looks,
    // when its state appears unchanged. The mark then stays for the rest of the item.
    if (p.losses != record_.losses_at_begin)
        record_.device_lost = true;
    if (p.gone == record_.device_gone)
        return false;
    record_.device_gone = p.gone;
    return true;
}

// The item's record, once its outcome is known: when its closing message is shown (before the
// message waits for a key, so that whoever reads the records learns the outcome at once), or
// when the item ends without one.
void ResultRecorder::write_item_record()
{
    // A last look, so that a loss after the final data byte still reaches the record.
    device_changed();
    const ItemRecord& r = record_;
    // The item's time runs until its outcome is shown, not while the message waits for a key.
    const Clock::time_point ended = r.message_shown.value_or(around_.now());
    Json line;
    line[key::time] = around_.local_time();
    line[key::deliverable] = VARIANT.NAME;
    line[key::device] = around_.device();
    line[key::paramfile] = utf8_from_cp932(PARFILE);
    line[key::item] = r.item;
    line[key::code] = code_number(r.code);
    if (r.message_shown)
        line[key::message] = r.message;
    if (uses_write_data(r.item, r.code))
        line[key::file] = utf8_from_cp932(FILENAME);
    if (sends_data(r.item)) {
        // Made an array explicitly, so that a transfer that ended before its first range gives []
        // and not null.
        Json ranges = Json::array();
        for (const WriteRange& range : r.ranges)
            ranges.push_back({{range_key::start, range.start},
                              {range_key::end, range.end},
                              {range_key::sum, range.sum},
                              {range_key::bytes, range.bytes}});
        line[key::ranges] = ranges;
    }
    // Tests whether a checksum was reported, not its value, so a checksum of 0 is recorded too.
    if (r.fullsum)
        line[key::fullsum] = *r.fullsum;
    // Line 72, the value the comparison of items 6 and 2 holds the target's checksum against.
    if ((r.item == rec_item::compare_fullsum || r.item == rec_item::gang_write) && count[7][2] != 0)
        line[key::expected] = static_cast<uint32_t>(FULLCHKSUM);
    if (!r.sumfile.empty())
        line[key::sumfile] = utf8_from_cp932(r.sumfile);
    line[key::seconds] = std::chrono::duration<double>(ended - r.began).count();
    if (r.device_lost)
        line[key::device_lost] = true;
    around_.append(line_text(line));
    // Keeps item_end, or a second closing message, from writing the item again.
    record_.written = true;
}

void ResultRecorder::item_begin(int item)
{
    // Cleared before the checks, so an item that is not recorded cannot inherit the facts of the
    // one before.
    record_ = {};
    if (item < rec_item::first_recorded || item > rec_item::last_recorded || !around_.active())
        return;
    record_.item = item;
    record_.began = around_.now();
    record_.last_progress = record_.began;
    const Com1Presence presence = around_.presence();
    record_.device_gone = presence.gone;
    record_.losses_at_begin = presence.losses;
    record_.device_lost = presence.gone;  // away from the start: nothing reaches it
}

void ResultRecorder::message(MessageCode code, std::string_view shown, bool closes_item)
{
    if (!around_.active())
        return;
    // Kept for messages outside an item as well, because start_failure takes its text from here.
    last_code_ = code;
    last_shown_ = shown;
    if (!closes_item || record_.item == 0 || record_.written)
        return;
    // Set before the record is written: it fixes the end of the item's time and makes the message
    // appear in the line.
    record_.message_shown = around_.now();
    record_.code = code;
    record_.message = record_text(std::string(shown));
    write_item_record();
}

void ResultRecorder::data_to_send(int64_t bytes)
{
    if (record_.item != 0)
        record_.bytes_to_send = bytes;
}

void ResultRecorder::data_byte()
{
    if (record_.item == 0)
        return;
    // The loss of the device, and its return, is said at once. A byte sent while it is away is
    // dropped on the way and never counted as written.
    const bool changed = device_changed();
    if (!record_.device_gone)
        ++record_.bytes_sent;
    // A transfer of 1000 bytes that takes 200 ms with the device present gives one line, 1000 of
    // 1000; a longer one also gives lines on the way.
    if (changed || record_.bytes_sent == record_.bytes_to_send ||
        around_.now() - record_.last_progress >= kProgressInterval)
        write_progress();
}

void ResultRecorder::write_range(int32_t start, int32_t end, uint32_t sum)
{
    if (record_.item == 0)
        return;
    // The range's size is what was counted since the previous range ended: with totals of 256 and
    // then 384, the ranges get 256 and 128 bytes.
    record_.ranges.push_back({start, end, sum, record_.bytes_sent - record_.bytes_at_range_start});
    record_.bytes_at_range_start = record_.bytes_sent;
}

void ResultRecorder::fullsum(uint32_t sum)
{
    if (record_.item != 0)
        record_.fullsum = sum;
}

void ResultRecorder::sumfile(const char* name)
{
    if (record_.item != 0)
        record_.sumfile = name;
}

void ResultRecorder::start_failure(MessageCode code)
{
    if (!around_.active())
        return;
    Json line;
    line[key::time] = around_.local_time();
    line[key::deliverable] = VARIANT.NAME;
    line[key::device] = around_.device();
    line[key::paramfile] = utf8_from_cp932(PARFILE);
    line[key::item] = rec_item::start_failure;
    line[key::code] = code_number(code);
    // The text is used only if the last message shown had this very code; otherwise the message is
    // empty rather than that of another event.
    line[key::message] = last_code_ == code ? record_text(last_shown_) : std::string();
    line[key::seconds] = 0.0;
    around_.append(line_text(line));
    record_ = {};
}

void ResultRecorder::item_end()
{
    // Covers an item that ended without a closing message; its line has no message and its time
    // runs until now.
    if (record_.item != 0 && !record_.written)
        write_item_record();
    record_ = {};
}

void record_item_begin(int item)
{
    program_recorder().item_begin(item);
}
void record_item_end()
{
    program_recorder().item_end();
}
void record_start_failure(MessageCode code)
{
    program_recorder().start_failure(code);
}
void record_message(MessageCode code, std::string_view shown, bool closes_item)
{
    program_recorder().message(code, shown, closes_item);
}
void record_data_to_send(int64_t bytes)
{
    program_recorder().data_to_send(bytes);
}
void record_data_byte()
{
    program_recorder().data_byte();
}
void record_write_range(int32_t start, int32_t end, uint32_t sum)
{
    program_recorder().write_range(start, end, sum);
}
void record_fullsum(uint32_t fullsum)
{
    program_recorder().fullsum(fullsum);
}
void record_sumfile(const char* name)
{
    program_recorder().sumfile(name);
}
