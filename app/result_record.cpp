#include "app/result_record.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/exchanges.h"
#include "app/message_codes.h"
#include "app/state.h"
#include "platform/cp932.h"
#include "platform/result_file.h"
#include "platform/wiring.h"
#include "variant.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

struct WriteRange {
    int32_t start;
    int32_t end;
    uint32_t sum;
    int64_t bytes;
};

// The item under way; item 0 while none is recorded.
struct ItemRecord {
    int item = 0;
    Clock::time_point began;
    std::optional<Clock::time_point> message_shown;
    MessageCode code = MessageCode::none;
    std::string message;
    std::vector<WriteRange> ranges;
    std::optional<uint32_t> fullsum;
    std::string sumfile;
    int64_t bytes_sent = 0;
    int64_t bytes_at_range_start = 0;
    int64_t bytes_to_send = 0;
    Clock::time_point last_progress;
    bool written = false;  // the record is out
    // COM1's device as last looked at: whether it is away, how often it had gone when the item
    // began, and whether it went away during the item.
    bool device_gone = false;
    uint64_t losses_at_begin = 0;
    bool device_lost = false;
};

ItemRecord g_record;

std::string utf8_from_cp932(const std::string& text)
{
    std::string out;
    Cp932Decoder decoder;
    char buf[cp932_max_out];
    for (const char c : text)
        out.append(buf, cp932_to_utf8(decoder, static_cast<unsigned char>(c), buf));
    return out;
}

// ISO 8601 in local time with the offset as +hh:mm.
std::string local_time_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    char offset[8];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const size_t m = std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
    if (m != 5)
        return std::string(text, n);
    return std::string(text, n) + std::string(offset, 3) + ":" + std::string(offset + 3, 2);
}

void append_line(const Json& line)
{
    // Names the operator typed may hold bytes that are no character; they become U+FFFD.
    result_file_append(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// The opening designation is code 3; designation entries change the block size for the
// entries after them.
int64_t data_bytes_of_the_table()
{
    int8_t sector_code = 3;
    int64_t total = 0;
    for (const tg_cw& entry : SCW_ADR) {
        if (entry.cw_scw == 0)
            break;
        if (entry.cw_scw == 1)
            sector_code = static_cast<int8_t>(entry.cw_adr1);
        else if (entry.cw_scw == 3)
            total +=
                int64_t{block_size(sector_code)} * block_count(entry.cw_adr2 - entry.cw_adr1, block_size(sector_code));
    }
    return total;
}

void write_progress()
{
    Json line;
    line["time"] = local_time_now();
    line["device"] = com1_path();
    line["item"] = g_record.item;
    line["progress"] = {{"bytes", g_record.bytes_sent}, {"of", g_record.bytes_to_send}};
    if (g_record.device_lost)
        line["device_lost"] = true;
    append_line(line);
    g_record.last_progress = Clock::now();
}

// Looks at COM1's device; true when it has gone or come back since the last look.
bool device_changed()
{
    const Com1Presence p = com1_presence();
    if (p.losses != g_record.losses_at_begin)
        g_record.device_lost = true;
    if (p.gone == g_record.device_gone)
        return false;
    g_record.device_gone = p.gone;
    return true;
}

bool uses_write_data(int item, MessageCode code)
{
    const bool esc_at_the_name =
        code == MessageCode::esc_at_write_data_name || code == MessageCode::esc_at_write_file_name;
    return (item == 2 || item == 4 || item == 5) && !esc_at_the_name;
}

// The item's record, once its outcome is known: when its closing message is shown (before the
// message waits for a key, so that whoever reads the records learns the outcome at once), or
// when the item ends without one.
void write_item_record()
{
    device_changed();
    const ItemRecord& r = g_record;
    // The item's time runs until its outcome is shown, not while the message waits for a key.
    const Clock::time_point ended = r.message_shown.value_or(Clock::now());
    Json line;
    line["time"] = local_time_now();
    line["deliverable"] = VARIANT.NAME;
    line["device"] = com1_path();
    line["paramfile"] = utf8_from_cp932(PARFILE);
    line["item"] = r.item;
    line["code"] = code_number(r.code);
    if (r.message_shown)
        line["message"] = r.message;
    if (uses_write_data(r.item, r.code))
        line["file"] = utf8_from_cp932(FILENAME);
    if (r.item == 2 || r.item == 4) {
        Json ranges = Json::array();
        for (const WriteRange& range : r.ranges)
            ranges.push_back({{"start", range.start}, {"end", range.end}, {"sum", range.sum}, {"bytes", range.bytes}});
        line["ranges"] = ranges;
    }
    if (r.fullsum)
        line["fullsum"] = *r.fullsum;
    // Line 72, the value the comparison of items 6 and 2 holds the target's checksum against.
    if ((r.item == 6 || r.item == 2) && count[7][2] != 0)
        line["expected"] = static_cast<uint32_t>(FULLCHKSUM);
    if (!r.sumfile.empty())
        line["sumfile"] = utf8_from_cp932(r.sumfile);
    line["seconds"] = std::chrono::duration<double>(ended - r.began).count();
    if (r.device_lost)
        line["device_lost"] = true;
    append_line(line);
    g_record.written = true;
}

}  // namespace

void record_item_begin(int item)
{
    g_record = {};
    if (item < 2 || item > 7 || !result_file_active())
        return;
    g_record.item = item;
    g_record.began = Clock::now();
    g_record.last_progress = g_record.began;
    const Com1Presence presence = com1_presence();
    g_record.device_gone = presence.gone;
    g_record.losses_at_begin = presence.losses;
    g_record.device_lost = presence.gone;  // away from the start: nothing reaches it
    if (item == 2 || item == 4)
        g_record.bytes_to_send = data_bytes_of_the_table();
}

void record_message(MessageCode code, const Message& message)
{
    if (g_record.item == 0 || g_record.written)
        return;
    g_record.message_shown = Clock::now();
    g_record.code = code;
    std::string shown;
    for (int i = 0; i < message.line_count; ++i) {
        char line[kMessageLineSize];
        format_message_line(message.lines[i], line);
        shown += line;
    }
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    g_record.message = utf8_from_cp932(shown);
    if (g_record.item > 0)  // not the failed start's record, which its own caller writes
        write_item_record();
}

void record_data_byte()
{
    if (g_record.item == 0)
        return;
    // The loss of the device, and its return, is said at once. A byte sent while it is away is
    // dropped on the way and never counted as written.
    const bool changed = device_changed();
    if (!g_record.device_gone)
        ++g_record.bytes_sent;
    if (changed || g_record.bytes_sent == g_record.bytes_to_send ||
        Clock::now() - g_record.last_progress >= kProgressInterval)
        write_progress();
}

void record_write_range(const tg_cw& entry)
{
    if (g_record.item == 0)
        return;
    g_record.ranges.push_back({entry.cw_adr1, entry.cw_adr2, static_cast<uint32_t>(entry.cw_chk),
                               g_record.bytes_sent - g_record.bytes_at_range_start});
    g_record.bytes_at_range_start = g_record.bytes_sent;
}

void record_fullsum(uint32_t fullsum)
{
    if (g_record.item != 0)
        g_record.fullsum = fullsum;
}

void record_sumfile(const char* name)
{
    if (g_record.item != 0)
        g_record.sumfile = name;
}

void record_start_failure(MessageCode code)
{
    if (!result_file_active())
        return;
    const Message& message = catalogue_for(VARIANT.WORDING)[code_number(code)];
    g_record = {};
    g_record.began = Clock::now();
    g_record.item = -1;  // only while this record is gathered: item 0 is "none under way"
    record_message(code, message);
    Json line;
    line["time"] = local_time_now();
    line["deliverable"] = VARIANT.NAME;
    line["device"] = com1_path();
    line["paramfile"] = utf8_from_cp932(PARFILE);
    line["item"] = 0;
    line["code"] = code_number(code);
    line["message"] = g_record.message;
    line["seconds"] = 0.0;
    append_line(line);
    g_record = {};
}

void record_item_end()
{
    if (g_record.item != 0 && !g_record.written)
        write_item_record();
    g_record = {};
}
