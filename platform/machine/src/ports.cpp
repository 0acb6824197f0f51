// The port bus: a table of the devices and the ports each decodes, behind the door's inp and outp.
#include "platform/ports.h"

#include "machine_devices.h"

namespace {

constexpr uint8_t kOpenBus = 0xFF;

// A device on the bus: its ports first..last, reached by the offset from `first`.
struct PortRange {
    uint16_t first, last;
    uint8_t (*read)(uint16_t offset);
    void (*write)(uint16_t offset, uint8_t value);
};

uint8_t com1_read(uint16_t offset)
{
    return machine_com1().read(offset);
}

uint8_t pic_read(uint16_t offset)
{
    return machine_pic_read(kPicCommand + offset);
}

void pic_write(uint16_t offset, uint8_t value)
{
    machine_pic_write(kPicCommand + offset, value);
}

// Nothing drives the DMA controller's channel 3 address here.
uint8_t reads_zero(uint16_t)
{
    return 0;
}

void ignores_writes(uint16_t, uint8_t) {}

// COM1 first: sending a byte writes its holding register.
constexpr PortRange kBus[] = {
    {port_bus::kCom1First, port_bus::kCom1Last, com1_read, port_bus::com1_write},
    {kPicCommand, kPicMask, pic_read, pic_write},
    {0x40, 0x43, machine_pit_read, machine_pit_write},
    {port_bus::kDmaChannel3Address, port_bus::kDmaChannel3Address, reads_zero, ignores_writes},
};

const PortRange* device_at(uint16_t port)
{
    for (const PortRange& range : kBus)
        if (port >= range.first && port <= range.last)
            return &range;
    return nullptr;
}

}  // namespace

// COM1, built on first use (machine_devices.h).
std::atomic<uint8_t> machine_detail::com1_line_status{0x60};  // as after power-on
std::atomic<Uart8250*> machine_detail::com1{nullptr};

Uart8250& machine_detail::build_com1()
{
    static Uart8250* const instance = new Uart8250(com1_irq_line, &com1_line_status);
    com1.store(instance, std::memory_order_release);
    return *instance;
}

const std::atomic<uint8_t>& port_bus::com1_line_status = machine_detail::com1_line_status;

void port_bus::com1_write(uint16_t offset, uint8_t value)
{
    // Once COM1 is built, a write is one jump to the UART.
    if (Uart8250* const built = machine_detail::com1.load(std::memory_order_acquire)) [[likely]]
        return built->write(offset, value);
    machine_detail::build_com1().write(offset, value);
}

uint8_t port_bus::read(uint16_t port)
{
    const PortRange* device = device_at(port);
    return device ? device->read(port - device->first) : kOpenBus;
}

void port_bus::write(uint16_t port, uint8_t value)
{
    if (const PortRange* device = device_at(port))
        device->write(port - device->first, value);
}
