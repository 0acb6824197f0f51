#pragma once
// Settings and flags that the line and the tick read but the application module owns
// (defined in app/state.cpp).
#include <atomic>
#include <cstdint>

extern int32_t BAUDRATE;            // bits per second
extern int16_t PARITY;              // 0 none, 1 odd, 3 even
extern float STOPBIT;               // 1, 1.5 or 2
extern int16_t BITLENGTH;           // data bits minus 5 (own UART) or data bits (comm kit)
extern std::atomic<int16_t> DEF;    // 0: the tick sends the write-mode request byte
