#pragma once
// The master 8259 interrupt controller as the program's drivers reach it through inp/outp: its
// two ports, the end-of-interrupt command and the mask bits of the lines they use. Shared by the
// line, the tick and the comm kit (and the machine's own BIOS stand-in), so that one number is
// written once. Constants only; it includes nothing.
#include <cstdint>

inline constexpr uint16_t kPicCommand = 0x20;  // write: commands such as end of interrupt
inline constexpr uint16_t kPicMask = 0x21;     // read and write: the mask register, 1 = masked
inline constexpr uint8_t kPicEoi = 0x20;       // non-specific end of interrupt, to kPicCommand
inline constexpr uint8_t kPicIrq0Bit = 0x01;   // the timer's line (vector 08h)
inline constexpr uint8_t kPicIrq4Bit = 0x10;   // COM1's line (vector 0Ch)
