#pragma once
// The master 8259 interrupt controller of the PC, in its fully-nested, edge-triggered mode.
//
// The state carries no lock of its own: the machine holds its interrupt lock around every call.
#include <cstdint>

struct Pic8259 {
    uint8_t imr = 0xB8;     // mask as the BIOS leaves it: timer, keyboard, cascade and floppy open
    uint8_t irr = 0;        // requests latched on a rising edge
    uint8_t isr = 0;        // in service, cleared by end of interrupt
    uint8_t lines = 0;      // input levels as the devices drive them
    bool read_isr = false;  // OCW3 selection for reads of the command port
    uint8_t vector_base = 0x08;
    // Where an initialisation sequence stands: after ICW1 comes ICW2, then ICW3 unless ICW1 chose
    // single mode, then ICW4 when ICW1 asked for it; then the data port is the mask again.
    enum class Init : uint8_t { ready, expect_icw2, expect_icw3, expect_icw4 };
    Init init = Init::ready;
    bool icw3_needed = true;
    bool icw4_needed = false;

    void set_line(int irq, bool level);  // a rising edge latches a request
    void pulse(int irq);                 // a rising and falling edge: one request

    // Highest-priority request that may interrupt now (not masked, above everything in service),
    // or -1.
    int pending() const;
    // The CPU takes `irq`: request to in service. Returns the vector number.
    int acknowledge(int irq);

    uint8_t read(uint16_t port);  // port 0x20 or 0x21
    void write(uint16_t port, uint8_t value);
};
