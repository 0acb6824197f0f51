#pragma once
// The result record of FWRITER_RESULT as both sides know it: the writer writes these keys, items
// and codes (app/result_record.cpp) and fwbench reads them (fwbench/unit.cpp, the station). One
// JSON object a line: an item's record, or a progress line of items 2 and 4 (the key
// `progress`). Nothing is included here, so that every side takes the header as it is.
namespace result_record {

// The keys of an item's record. A key that does not apply to the item is left out.
namespace key {
inline constexpr char time[] = "time";                // local ISO 8601 with the offset as +hh:mm
inline constexpr char deliverable[] = "deliverable";  // the writer program's name
inline constexpr char device[] = "device";            // COM1's host device
inline constexpr char paramfile[] = "paramfile";
inline constexpr char item[] = "item";
inline constexpr char code[] = "code";                // the closing message's code; 0 for none
inline constexpr char message[] = "message";          // its text, without the last line end
inline constexpr char file[] = "file";                // the write-data file
inline constexpr char ranges[] = "ranges";            // items 2 and 4, an array of ranges
inline constexpr char fullsum[] = "fullsum";          // the target's full checksum, read whole
inline constexpr char expected[] = "expected";        // line 72, as items 6 and 2 compare it
inline constexpr char sumfile[] = "sumfile";          // the checksum file, written whole
inline constexpr char seconds[] = "seconds";          // from the choice until the outcome is shown
inline constexpr char device_lost[] = "device_lost";  // true, or absent: the device went away
// A progress line holds time, device, item, progress and perhaps device_lost.
inline constexpr char progress[] = "progress";
}  // namespace key

// The keys of a range in `ranges`.
namespace range_key {
inline constexpr char start[] = "start";
inline constexpr char end[] = "end";
inline constexpr char sum[] = "sum";      // the 32-bit sum of the data bytes sent
inline constexpr char bytes[] = "bytes";  // the data bytes the device took
}  // namespace range_key

// The keys of `progress`: the data bytes the device took of those the blocks carry.
namespace progress_key {
inline constexpr char bytes[] = "bytes";
inline constexpr char of[] = "of";
}  // namespace progress_key

// The menu items that have a record, and item 0: the writer could not reach its menu.
namespace item {
inline constexpr int start_failure = 0;
inline constexpr int gang_write = 2;
inline constexpr int write_mode = 3;
inline constexpr int flash_write = 4;
inline constexpr int make_write_data = 5;
inline constexpr int compare_fullsum = 6;
inline constexpr int read_fullsum = 7;
inline constexpr int first_recorded = gang_write;
inline constexpr int last_recorded = read_fullsum;
}  // namespace item

// The codes a reader acts on (the message codes of the writer).
namespace code {
inline constexpr int no_message = 0;               // the item ended without one: item 3 on its ACK
inline constexpr int written = 3;                  // items 2 and 4: the flash is written
inline constexpr int no_write_mode_ack = 18;       // item 3: the target did not answer
inline constexpr int full_checksum_read = 27;      // item 7 ended well
inline constexpr int full_checksum_compared = 52;  // item 6, or item 2 when the sums differ
}  // namespace code

}  // namespace result_record
