#pragma once
// The machine's devices as the port bus reaches them (inside the emulated machine).
#include <atomic>
#include <cstdint>

#include "uart8250.h"

namespace machine_detail {
void com1_irq_line(bool level);
// COM1's line status, as its UART keeps it for the port bus's read without a call
// (platform/ports.h).
extern std::atomic<uint8_t> com1_line_status;
extern std::atomic<Uart8250*> com1;  // once built
Uart8250& build_com1();
}  // namespace machine_detail

// COM1's UART, built on first use and never torn down, so that a thread still sending at the very
// end of the program finds it in place.
inline Uart8250& machine_com1()
{
    Uart8250* const built = machine_detail::com1.load(std::memory_order_acquire);
    return built ? *built : machine_detail::build_com1();
}

uint8_t machine_pic_read(uint16_t port);
void machine_pic_write(uint16_t port, uint8_t value);
uint8_t machine_pit_read(uint16_t offset);
void machine_pit_write(uint16_t offset, uint8_t value);

// Interrupt lines into the controller.
void machine_irq_level(int irq, bool level);
