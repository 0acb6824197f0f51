#pragma once
// The machine's I/O port bus, as the PC's IN and OUT instructions see it.
//
//   0x06         DMA channel 3 address register: reads 0 (nothing drives it here)
//   0x20, 0x21   master 8259 interrupt controller
//   0x40..0x43   8254 timer
//   0x3F8..0x3FF 8250 UART of COM1
// Any other port reads 0xFF (nothing on the bus) and ignores writes.
#include <atomic>
#include <cstdint>

// The bus behind the door: a table of the devices and their ports.
namespace port_bus {
uint8_t read(uint16_t port);
void write(uint16_t port, uint8_t value);
void com1_write(uint16_t offset, uint8_t value);  // COM1's register at offset 0..7
// COM1's line status as its UART last computed it (the UART keeps it here at every change).
extern const std::atomic<uint8_t>& com1_line_status;
inline constexpr uint16_t kDmaChannel3Address = 0x06;
inline constexpr uint16_t kCom1First = 0x3F8, kCom1Last = 0x3FF;
inline constexpr uint16_t kCom1LineStatus = 0x3FD;
inline constexpr uint8_t kTransmitterEmpty = 0x20, kLineErrors = 0x1E;  // line status bits
}  // namespace port_bus

// Sending a byte polls port 0x06 and the line status and writes the holding register: port 0x06,
// and a line status that shows the transmitter free and no error to clear, are answered here
// without a call and without the UART's lock, and COM1's registers are written without a look
// in the table; everything else goes to the bus.
inline uint8_t inp(uint16_t port)
{
    if (port == port_bus::kCom1LineStatus) {
        const uint8_t status = port_bus::com1_line_status.load(std::memory_order_acquire);
        if ((status & port_bus::kTransmitterEmpty) && !(status & port_bus::kLineErrors))
            return status;
    } else if (port == port_bus::kDmaChannel3Address) {
        return 0;
    }
    return port_bus::read(port);
}

inline void outp(uint16_t port, uint8_t value)
{
    if (port >= port_bus::kCom1First && port <= port_bus::kCom1Last)
        port_bus::com1_write(port - port_bus::kCom1First, value);
    else
        port_bus::write(port, value);
}

// The master 8259 as the program's drivers (the line, the tick, the comm kit) reach it: its two
// ports, the end-of-interrupt command and the mask bits of the lines they use.
inline constexpr uint16_t kPicCommand = 0x20;  // write: commands such as end of interrupt
inline constexpr uint16_t kPicMask = 0x21;     // read and write: the mask register, 1 = masked
inline constexpr uint8_t kPicEoi = 0x20;       // non-specific end of interrupt, to kPicCommand
inline constexpr uint8_t kPicIrq0Bit = 0x01;   // the timer's line (vector 08h)
inline constexpr uint8_t kPicIrq4Bit = 0x10;   // COM1's line (vector 0Ch)
