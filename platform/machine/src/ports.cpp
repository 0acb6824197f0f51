#include "platform/ports.h"

#include "machine_devices.h"

namespace {
constexpr uint16_t kPortDmaChannel3Address = 0x06;
constexpr uint16_t kPitFirst = 0x40, kPitLast = 0x43;
constexpr uint16_t kCom1First = 0x3F8, kCom1Last = 0x3FF;
constexpr uint8_t kOpenBus = 0xFF;
}  // namespace

// Sending a byte polls port 0x06 and the line status and writes the holding register: those come
// first, and a line status read that finds the transmitter free ends in the UART without a lock.
uint8_t inp(uint16_t port)
{
    if (port >= kCom1First && port <= kCom1Last)
        return machine_com1().read(port - kCom1First);
    if (port == kPortDmaChannel3Address)
        return 0;
    if (port == kPicCommand || port == kPicMask)
        return machine_pic_read(port);
    if (port >= kPitFirst && port <= kPitLast)
        return machine_pit_read(port - kPitFirst);
    return kOpenBus;
}

void outp(uint16_t port, uint8_t value)
{
    if (port >= kCom1First && port <= kCom1Last)
        machine_com1().write(port - kCom1First, value);
    else if (port == kPicCommand || port == kPicMask)
        machine_pic_write(port, value);
    else if (port >= kPitFirst && port <= kPitLast)
        machine_pit_write(port - kPitFirst, value);
}
