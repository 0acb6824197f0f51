#pragma once
// What the console's output and input halves share.

namespace console_detail {

inline constexpr int kInputFd = 0;
inline constexpr int kOutputFd = 1;

void ensure_open();                                  // con_open() on first use
void write_raw(const char* bytes, unsigned long n);  // into the output buffer, no conversion
bool input_is_terminal();

// What the screen has been told, so that the restore and a stop can put it back and a continue
// can set it again.
void mark_colour(int attribute);
void mark_cursor_hidden(bool hidden);

// Clears the terminal and writes again what the screen showed (as flushed); false when it could
// not (the main flow was changing that record, or the terminal takes nothing). Async-signal-safe.
bool redraw_screen();

// The terminal's sequence for a PC text attribute, into `out` (kColourSequenceMax bytes);
// returns its length. Async-signal-safe.
inline constexpr unsigned long kColourSequenceMax = 16;
unsigned long colour_sequence(int attribute, char* out);

}  // namespace console_detail
