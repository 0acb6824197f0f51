#pragma once
// The settings the line and the tick read, defined with the line (line_state.cpp): the
// application fills the line settings from the parameter file and switches DEF, so a program
// that has the line without the application (a test, a benchmark) sets them itself.
#include <atomic>
#include <cstdint>

extern int32_t BAUDRATE;          // bits per second
extern int16_t PARITY;            // 0 none, 1 odd, 3 even
extern float STOPBIT;             // 1, 1.5 or 2
extern int16_t BITLENGTH;         // data bits minus 5 (own UART) or data bits (comm kit)
extern std::atomic<int16_t> DEF;  // 0: the tick sends the write-mode request byte
