#pragma once
// The text a program showed, without the terminal's control sequences.
#include <string>

namespace fwtest {

// Removes CSI sequences (ESC [ ... final), OSC and other string sequences (ESC ] ... BEL or ESC \),
// charset selections (ESC ( B and the like) and other two-byte escapes; turns CR LF into LF.
// Everything else, UTF-8 text, lone CR, backspace and BEL included, is kept. An incomplete
// sequence at the very end is left out until it is complete.
std::string strip_control_sequences(const std::string& raw);

// The raw output after the last clear-screen sequence (ESC [ 2 J), or all of it when there is none.
std::string after_last_clear(const std::string& raw);

// True when the raw output holds a clear-screen sequence.
bool has_clear_screen(const std::string& raw);

}  // namespace fwtest
