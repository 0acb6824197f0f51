/*
 * Interrupt requests are latched on a rising line, picked by priority and held in service until an
 * end-of-interrupt command. The machine asks pending() for a line, passes it to acknowledge() for
 * the vector, and the handler ends it through write(). Nothing here locks: callers hold the
 * machine's lock.
 */
#include "pic8259.h"

namespace {
constexpr uint8_t kEoiNonSpecific = 0x20;
constexpr uint8_t kEoiSpecific = 0x60;
constexpr uint8_t kIcw1 = 0x10;
constexpr uint8_t kIcw1Single = 0x02;  // no ICW3: a single controller, no cascade
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;
constexpr uint8_t kOcw3 = 0x08;

int lowest_bit(uint8_t v)
{
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            return i;
    return -1;
}
}  // namespace

void Pic8259::set_line(int irq, bool level)
{
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    // Only a rise latches a request; a line that stays high adds none, and lowering it does not
    // withdraw one.
    if (level && !(lines & bit))
        irr |= bit;
    lines = level ? (lines | bit) : (lines & ~bit);
}

void Pic8259::pulse(int irq)
{
    set_line(irq, true);
    set_line(irq, false);
}

int Pic8259::pending() const
{
    // Masked requests stay latched in irr and come through once unmasked.
    const int request = lowest_bit(irr & ~imr);
    if (request < 0)
        return -1;
    // Fully nested: only a line of higher priority (lower number) than the highest one in
    // service may interrupt.
    const int in_service = lowest_bit(isr);
    // With IRQ 4 in service, IRQ 0 passes but a second IRQ 4 waits for the end of interrupt.
    if (in_service >= 0 && in_service <= request)
        return -1;
    return request;
}

int Pic8259::acknowledge(int irq)
{
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    // Cleared now, so that a new edge during the handler is latched again.
    irr &= ~bit;
    isr |= bit;
    return vector_base + irq;
}

uint8_t Pic8259::read(uint16_t port)
{
    if (port & 1)
        return imr;
    return read_isr ? isr : irr;
}

void Pic8259::write(uint16_t port, uint8_t value)
{
    if (port & 1) {
        // ICW2 sets the vector base; ICW3 and ICW4 of a master controller change nothing that
        // this machine models.
        switch (init) {
        case Init::ready: imr = value; break;
        case Init::expect_icw2:
            // The low three bits come from the line: base 0x08 gives IRQ 4 vector 0x0C.
            vector_base = value & 0xF8;
            init = icw3_needed ? Init::expect_icw3 : icw4_needed ? Init::expect_icw4 : Init::ready;
            break;
        case Init::expect_icw3: init = icw4_needed ? Init::expect_icw4 : Init::ready; break;
        case Init::expect_icw4: init = Init::ready; break;
        }
        return;
    }
    if (value & kIcw1) {
        // lines is kept, so a line still high must drop and rise again to request.
        imr = 0;
        isr = 0;
        irr = 0;
        read_isr = false;
        icw3_needed = !(value & kIcw1Single);
        icw4_needed = value & kIcw1NeedsIcw4;
        init = Init::expect_icw2;
        return;
    }
    if (value & kOcw3) {
        if (value & 0x02)
            read_isr = value & 0x01;
        return;
    }
    if ((value & 0xE0) == kEoiNonSpecific) {
        const int top = lowest_bit(isr);
        if (top >= 0)
            isr &= static_cast<uint8_t>(~(1u << top));
    } else if ((value & 0xE0) == kEoiSpecific) {
        // 0x64 ends IRQ 4, whatever else is in service.
        isr &= static_cast<uint8_t>(~(1u << (value & 7)));
    }
}
