#pragma once
// The result record of a menu item (FWRITER_RESULT): what items 2 to 7 report, gathered while
// the item runs and written as one JSON line once it has ended; while items 2 and 4 send data,
// their progress as lines of their own, at most twice a second and once when the last byte is
// out. Nothing is gathered or written when there is no result file.
//
// Progress and the ranges' bytes count the data bytes that COM1's device took: a byte sent while
// the device is away (pulled out) is dropped on the way and not counted. A progress line is
// written at once when the device goes and when it comes back; from the time it went, every
// progress line and the item's record hold "device_lost": true (the key is absent otherwise).
#include <cstdint>

#include "app/message_codes.h"

struct Message;
struct tg_cw;

void record_item_begin(int item);  // the menu loop, before the item
void record_item_end();            // the menu loop, once the item has ended
// The program cannot reach the menu (the parameter file): a record of item 0 with the code and
// message shown.
void record_start_failure(MessageCode code);
// crt: a message that ends an item (one with a closing step) as it is shown.
void record_message(MessageCode code, const Message& message);
// The block transfer: a data byte handed to the line, and an entry whose transfer has ended
// (its data sum in cw_chk), whether it went out whole or not.
void record_data_byte();
void record_write_range(const tg_cw& entry);
void record_fullsum(uint32_t fullsum);  // the target's full checksum, read whole
void record_sumfile(const char* name);  // the checksum file, written whole
