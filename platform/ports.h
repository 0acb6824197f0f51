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
