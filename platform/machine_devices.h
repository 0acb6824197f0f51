#pragma once
// The machine's devices as the port bus and the device models reach them (inside platform/).
#include <cstdint>

#include "platform/pit8254.h"
#include "platform/uart8250.h"

namespace machine_detail {
extern Uart8250 com1;
}
inline Uart8250& machine_com1()
{
    return machine_detail::com1;
}
Pit8254& machine_pit();
uint8_t machine_pic_read(uint16_t port);
void machine_pic_write(uint16_t port, uint8_t value);

// Interrupt lines into the controller.
void machine_irq_level(int irq, bool level);
