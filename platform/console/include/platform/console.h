#pragma once
// The DOS text console of the machine, bound to the host terminal.
//
// Output: bytes in the PC's 8-bit set (code page 932) are shown as UTF-8; 0xA5 is the
// half-width middle dot. Output is buffered and flushed before every input call.
//
// Input comes from two places, as on a PC:
//  - keys (con_key_waiting, con_read_key): unechoed, one at a time; an extended key arrives as
//    0 followed by its PC scan code (arrows, Home, End, PgUp, PgDn, Ins, Del, F1..F10);
//    Enter is 13, backspace 8, a lone ESC 27;
//  - line input (con_read_char): the operator types a line, which is echoed and can be edited
//    with backspace; Enter ends it; its characters, '\n' last, are then handed out one by one,
//    and what is not taken stays for the next line-input read.
// When standard input is not a terminal, both read the same byte stream in order: line input
// takes a whole line into its buffer, keys take the bytes after it, '\n' read as a key is 13.
// There the key test reports a key only when the script's next key is an ESC, and takes nothing
// else: an ESC that comes next interrupts a wait; any other byte keeps the bytes after it for the
// blocking reads, so "5\n\n \x1b8\n" builds the write-data file, then leaves its message with the
// ESC and ends with item 8.
//
// End of input (closed pipe, hung-up terminal): the blocking reads call the handler set with
// con_set_input_end_handler (which ends the program); without a handler they return -1. At a
// terminal the key test reports a hang-up as a key; from a script it reports no key at the end.
#include <cstddef>

void con_open();     // saves the terminal modes once and enters key mode; registers the restore
void con_restore();  // puts the terminal modes and the cursor back; async-signal-safe

void con_clear_screen();
void con_set_colour(int attribute);  // PC text attribute 0..15, plus 128 for blink
void con_hide_cursor();
void con_normal_cursor();
void con_bell();

void con_write(const char* bytes, size_t n);
void con_putc(int c);
void con_puts(const char* s);  // no newline added
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void con_flush();

int con_key_waiting();  // non-blocking: 1 when a key (or the end of input) is waiting
int con_read_key();     // blocking, unechoed: 0..255, or -1 at the end of input without handler
int con_read_char();    // buffered line input: 0..255, or -1 at the end of input without handler

// True once standard input has ended and every byte of it has been taken: a wait that only a
// key can end (from a script, the key test never reports the end) ends there.
bool con_input_ended();

void con_set_input_end_handler(void (*handler)());

// The machine may idle here for a very short time while no key is waiting; the hook waits
// until fd is readable, the machine has something to deliver, or a short time has passed, and
// returns false only when it saw fd not readable as it returned (the key test then does not look
// at fd again).
void con_set_idle_hook(bool (*idle)(int fd));
