#pragma once
// The result record of a menu item (FWRITER_RESULT): what items 2 to 7 report, gathered while
// the item runs and written as one JSON line once it has ended; while items 2 and 4 send data,
// their progress as lines of their own, at most twice a second and once when the last byte is
// out. Nothing is gathered or written when there is no result file. The keys, items and codes
// are those of record/result_record_keys.h, which fwbench reads them by.
//
// Progress and the ranges' bytes count the data bytes that COM1's device took: a byte sent while
// the device is away (pulled out) is dropped on the way and not counted. A progress line is
// written at once when the device goes and when it comes back; from the time it went, every
// progress line and the item's record hold "device_lost": true (the key is absent otherwise).
//
// The recorder is told what it records: the menu loop the item, crt each message it shows, the
// table walk and the block transfer the data bytes and the ranges. It calls none of them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_codes.h"
#include "platform/wiring.h"

void record_item_begin(int item);  // the menu loop, before the item
void record_item_end();            // the menu loop, once the item has ended
// The program cannot reach the menu (the parameter file): a record of item 0 with the code and
// the message crt has just shown for it.
void record_start_failure(MessageCode code);
// crt: a message as it is shown, its lines as on the screen; `closes_item` for one with a
// closing step, which is the outcome of the item.
void record_message(MessageCode code, std::string_view shown, bool closes_item);
// The table walk: the data bytes its blocks will carry, before the first block.
void record_data_to_send(int64_t bytes);
// The block transfer: a data byte handed to the line, and a write range whose transfer has ended
// (with the sum of its data bytes sent), whether it went out whole or not.
void record_data_byte();
void record_write_range(int32_t start, int32_t end, uint32_t sum);
void record_fullsum(uint32_t fullsum);  // the target's full checksum, read whole
void record_sumfile(const char* name);  // the checksum file, written whole

// What the recorder reads around it: the clocks, COM1's device and the file it appends to. The
// program's own are the steady clock, local time, the wiring and the result file.
class RecordSurroundings {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~RecordSurroundings() = default;
    virtual bool active() = 0;  // there is a file to append to
    virtual Clock::time_point now() = 0;
    virtual std::string local_time() = 0;  // ISO 8601 with the offset as +hh:mm
    virtual std::string device() = 0;      // COM1's host path
    virtual Com1Presence presence() = 0;
    virtual void append(const std::string& line) = 0;  // one line, its line end included
};

// The recorder behind the record_ functions, which use one on the program's own surroundings.
// It reads the parameter file's name, the write-data file's name and line 72 from the program
// state when it writes a record.
class ResultRecorder {
public:
    using Clock = RecordSurroundings::Clock;
    explicit ResultRecorder(RecordSurroundings& around) : around_(around) {}

    void item_begin(int item);
    void item_end();
    void start_failure(MessageCode code);
    void message(MessageCode code, std::string_view shown, bool closes_item);
    void data_to_send(int64_t bytes);
    void data_byte();
    void write_range(int32_t start, int32_t end, uint32_t sum);
    void fullsum(uint32_t sum);
    void sumfile(const char* name);

private:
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
        // COM1's device as last looked at: whether it is away, how often it had gone when the
        // item began, and whether it went away during the item.
        bool device_gone = false;
        uint64_t losses_at_begin = 0;
        bool device_lost = false;
    };

    bool device_changed();
    void write_progress();
    void write_item_record();

    RecordSurroundings& around_;
    ItemRecord record_;
    // The last message shown, for the record of a failed start.
    MessageCode last_code_ = MessageCode::none;
    std::string last_shown_;
};
