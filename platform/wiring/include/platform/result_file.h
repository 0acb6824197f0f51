#pragma once
// The result-record file of FWRITER_RESULT: lines appended to it, one write each, so that
// several writers can share one file without their lines mixing.
#include <string_view>

// Opens the file of FWRITER_RESULT (nothing when it is unset or empty), created with mode 0644
// when missing. A file that cannot be opened, and a FIFO that nobody reads yet, end the program
// with one line naming it and the reason, and status 1, before anything is on the screen. From
// here on SIGPIPE is ignored: a reader that goes away loses records, never the writer.
void result_file_open();
// True when there is a file to append to.
bool result_file_active();
// Appends `line` (its line end included) with one write(). A record the file does not take
// whole (a full disk, a reader gone) is lost: a regular file is cut back to its size before the
// line, so that no torn line stays, and the loss is said in one line on standard error, once
// until a record is written whole again; the item and the screen go on as without the file.
void result_file_append(std::string_view line);
