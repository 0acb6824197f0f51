#pragma once
// The machine's I/O port bus, as the PC's IN and OUT instructions see it.
//
//   0x06         DMA channel 3 address register: reads 0 (nothing drives it here)
//   0x20, 0x21   master 8259 interrupt controller
//   0x40..0x43   8254 timer
//   0x3F8..0x3FF 8250 UART of COM1
// Any other port reads 0xFF (nothing on the bus) and ignores writes.
#include <cstdint>

uint8_t inp(uint16_t port);
void outp(uint16_t port, uint8_t value);

// The master 8259 as the program's drivers (the line, the tick, the comm kit) reach it: its two
// ports, the end-of-interrupt command and the mask bits of the lines they use.
inline constexpr uint16_t kPicCommand = 0x20;  // write: commands such as end of interrupt
inline constexpr uint16_t kPicMask = 0x21;     // read and write: the mask register, 1 = masked
inline constexpr uint8_t kPicEoi = 0x20;       // non-specific end of interrupt, to kPicCommand
inline constexpr uint8_t kPicIrq0Bit = 0x01;   // the timer's line (vector 08h)
inline constexpr uint8_t kPicIrq4Bit = 0x10;   // COM1's line (vector 0Ch)
