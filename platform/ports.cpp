/*
 * Routes each port access by number to the interrupt controller or the timer.
 */
#include "platform/ports.h"

namespace {
constexpr uint16_t kPicFirst = 0x20, kPicLast = 0x21;
constexpr uint16_t kPitFirst = 0x40, kPitLast = 0x43;
constexpr uint8_t kOpenBus = 0xFF;
}  // namespace

uint8_t port_bus_read(uint16_t port)
{
    if (port >= kPicFirst && port <= kPicLast)
        return machine_pic_read(port);
    // The timer takes an offset, so port 0x43 arrives as 3, while the interrupt controller gets
    // the full port number.
    if (port >= kPitFirst && port <= kPitLast)
        return machine_pit_read(port - kPitFirst);
    return kOpenBus;
}

void port_bus_write(uint16_t port, uint8_t value)
{
    if (port >= kPicFirst && port <= kPicLast)
        machine_pic_write(port, value);
    else if (port >= kPitFirst && port <= kPitLast)
        machine_pit_write(port - kPitFirst, value);
}
