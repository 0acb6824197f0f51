#pragma once
// The result-record file of FWRITER_RESULT: lines appended to it, one write each, so that
// several writers can share one file without their lines mixing.
#include <string_view>

// Opens the file of FWRITER_RESULT (nothing when it is unset or empty), created with mode 0644
// when missing. A file that cannot be opened ends the program with one line naming it and the
// reason, and status 1, before anything is on the screen.
void result_file_open();
// True when there is a file to append to.
bool result_file_active();
// Appends `line` (its line end included) with one write(). A record the file does not take
// (a full disk) is lost; the item and the screen go on as without the file.
void result_file_append(std::string_view line);
