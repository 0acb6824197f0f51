#include "platform/ports.h"

#include "platform/machine_devices.h"

namespace {
constexpr uint16_t kDmaChannel3Address = 0x06;
constexpr uint16_t kPicFirst = 0x20, kPicLast = 0x21;
constexpr uint16_t kPitFirst = 0x40, kPitLast = 0x43;
constexpr uint16_t kCom1First = 0x3F8, kCom1Last = 0x3FF;
constexpr uint8_t kOpenBus = 0xFF;
}  // namespace

uint8_t inp(uint16_t port)
{
    if (port >= kCom1First && port <= kCom1Last)
        return machine_com1().read(port - kCom1First);
    if (port >= kPicFirst && port <= kPicLast)
        return machine_pic_read(port);
    if (port >= kPitFirst && port <= kPitLast)
        return machine_pit().read(port - kPitFirst);
    if (port == kDmaChannel3Address)
        return 0;
    return kOpenBus;
}

void outp(uint16_t port, uint8_t value)
{
    if (port >= kCom1First && port <= kCom1Last)
        machine_com1().write(port - kCom1First, value);
    else if (port >= kPicFirst && port <= kPicLast)
        machine_pic_write(port, value);
    else if (port >= kPitFirst && port <= kPitLast)
        machine_pit().write(port - kPitFirst, value);
}
