#pragma once
// The machine's I/O port bus, as the PC's IN and OUT instructions see it.
//
//   0x06         DMA channel 3 address register: reads 0 (nothing drives it here)
//   0x20, 0x21   master 8259 interrupt controller
//   0x40..0x43   8254 timer
//   0x3F8..0x3FF 8250 UART of COM1
// Any other port reads 0xFF (nothing on the bus) and ignores writes.
#include <cstdint>

#include "platform/machine_devices.h"

inline constexpr uint16_t kPortDmaChannel3Address = 0x06;
inline constexpr uint16_t kPortCom1First = 0x3F8, kPortCom1Last = 0x3FF;

uint8_t port_bus_read(uint16_t port);
void port_bus_write(uint16_t port, uint8_t value);

// Sending a byte polls port 0x06 and the line status and writes the holding register: those
// are reached inline, the rest of the bus through port_bus_read and port_bus_write.
inline uint8_t inp(uint16_t port)
{
    if (port >= kPortCom1First && port <= kPortCom1Last)
        return machine_com1().read(port - kPortCom1First);
    if (port == kPortDmaChannel3Address)
        return 0;
    return port_bus_read(port);
}

inline void outp(uint16_t port, uint8_t value)
{
    if (port >= kPortCom1First && port <= kPortCom1Last)
        machine_com1().write(port - kPortCom1First, value);
    else
        port_bus_write(port, value);
}
