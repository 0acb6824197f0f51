#pragma once
// What the console's output and input halves share.

namespace console_detail {

inline constexpr int kInputFd = 0;
inline constexpr int kOutputFd = 1;

void ensure_open();                                  // con_open() on first use
void write_raw(const char* bytes, unsigned long n);  // into the output buffer, no conversion
void mark_styled();                                  // colour or cursor changed: the restore puts them back
bool input_is_terminal();

}  // namespace console_detail
