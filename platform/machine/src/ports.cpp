#include "platform/ports.h"

#include "machine_devices.h"

namespace {
constexpr uint16_t kPitFirst = 0x40, kPitLast = 0x43;
constexpr uint16_t kCom1First = 0x3F8, kCom1Last = 0x3FF;
constexpr uint8_t kOpenBus = 0xFF;
}  // namespace

std::atomic<uint8_t> machine_detail::com1_line_status{0x60};  // as after power-on
const std::atomic<uint8_t>& port_bus::com1_line_status = machine_detail::com1_line_status;

uint8_t port_bus::read(uint16_t port)
{
    if (port >= kCom1First && port <= kCom1Last)
        return machine_com1().read(port - kCom1First);
    if (port == kDmaChannel3Address)
        return 0;
    if (port == kPicCommand || port == kPicMask)
        return machine_pic_read(port);
    if (port >= kPitFirst && port <= kPitLast)
        return machine_pit_read(port - kPitFirst);
    return kOpenBus;
}

void port_bus::write(uint16_t port, uint8_t value)
{
    if (port >= kCom1First && port <= kCom1Last)
        machine_com1().write(port - kCom1First, value);
    else if (port == kPicCommand || port == kPicMask)
        machine_pic_write(port, value);
    else if (port >= kPitFirst && port <= kPitLast)
        machine_pit_write(port - kPitFirst, value);
}
