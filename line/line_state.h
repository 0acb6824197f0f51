#pragma once
// The settings the line and the tick read, defined with the line (line_state.cpp). The
// application hands the line the parameter file's settings as they stand in the file
// (line_take_parameters) and switches DEF; the line keeps the settings in the form its driver
// takes, below, which a program that has the line without the application (a test, a benchmark)
// sets itself.
#include <atomic>
#include <cstdint>

extern int32_t BAUDRATE;          // bits per second
extern int16_t PARITY;            // 0 none, 1 odd, 3 even: line control bits 3 and 4 of the 8250
extern float STOPBIT;             // 1, 1.5 or 2
extern int16_t BITLENGTH;         // data bits minus 5 (own UART: the 8250's word length) or data bits (comm kit)
extern std::atomic<int16_t> DEF;  // 0: the tick sends C_WMODE

// The write-mode request: the one command byte that the tick sends as well as the exchanges
// (app/protocol.h has the others).
inline constexpr uint8_t C_WMODE = 0xD6;

enum class Parity : int16_t { none = 0, odd = 1, even = 2 };  // as the parameter file numbers them

// The line's settings as the parameter file gives them.
struct LineParameters {
    int32_t bits_per_second = 0;
    Parity parity = Parity::none;
    float stop_bits = 0;  // 1, 1.5 or 2
    int16_t data_bits = 0;
};

// Sets BAUDRATE, PARITY, STOPBIT and BITLENGTH from `given`; BITLENGTH as the 8250's word-length
// code when `word_length_coded` (the own UART's driver), else as the number of data bits.
void line_take_parameters(const LineParameters& given, bool word_length_coded);
