/*
 * Names the bytes of single key presses: one byte for Enter, Esc, Backspace and Ctrl-C, and a
 * sequence starting with ESC for the others.
 */
#pragma once
// What a terminal sends for the keys an operator presses (xterm), for PtySession::send.
namespace fwtest::key {
inline constexpr const char* enter = "\r";
// Also the first byte of the sequences below, so only a pause after it marks a lone Esc.
inline constexpr const char* esc = "\x1b";
// DEL, not the BS byte 0x08.
inline constexpr const char* backspace = "\x7f";
inline constexpr const char* ctrl_c = "\x03";
inline constexpr const char* up = "\x1b[A";
inline constexpr const char* down = "\x1b[B";
inline constexpr const char* right = "\x1b[C";
inline constexpr const char* left = "\x1b[D";
inline constexpr const char* home = "\x1b[H";
inline constexpr const char* end = "\x1b[F";
inline constexpr const char* insert = "\x1b[2~";
inline constexpr const char* del = "\x1b[3~";
inline constexpr const char* page_up = "\x1b[5~";
inline constexpr const char* page_down = "\x1b[6~";
inline constexpr const char* f1 = "\x1bOP";
inline constexpr const char* f10 = "\x1b[21~";
}  // namespace fwtest::key
