#pragma once
// The host terminal's modes: saved once, key mode while the program runs, put back at the end.

// Saves the modes of fd (once) and sets key mode: no echo, no line editing by the terminal,
// CR not turned into LF, no flow control keys; Ctrl-C, Ctrl-Z and the other signal keys still
// work. Returns false when fd is not a terminal.
bool term_enter_key_mode(int fd);

// Puts the saved modes back for good, if any were saved. Async-signal-safe and idempotent.
void term_restore_modes();

// For a stop of the program (Ctrl-Z): the saved modes while it is stopped, key mode again when
// it continues. Both do nothing and return false unless the program is in key mode (before it,
// and once the modes have been put back for good). Async-signal-safe.
bool term_leave_for_stop();
bool term_take_back_after_stop();
