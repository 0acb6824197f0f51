#pragma once
// The host terminal's modes: saved once, key mode while the program runs, put back at the end.

// Saves the modes of fd (once) and sets key mode: no echo, no line editing by the terminal,
// CR not turned into LF, no flow control keys; Ctrl-C and the other signal keys still work.
// Returns false when fd is not a terminal.
bool term_enter_key_mode(int fd);

// Puts the saved modes back, if any were saved. Async-signal-safe and idempotent.
void term_restore_modes();
