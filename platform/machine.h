#pragma once
// The machine under the program: interrupt vectors, the interrupt flag, and the wiring of COM1.
//
// Interrupts come from host threads (the timer, the serial device). A handler runs with the
// interrupt flag held, on the machine's interrupt thread, on the timer's thread when that finds
// the processor free, or on the main flow itself while it idles in the key test (as a halted
// processor takes the tick that wakes it): two handlers never run at once, and none runs while
// the main flow holds interrupts off with disable(). Inside a handler, enable() and disable()
// change nothing: the next interrupt waits until the handler returns. Variables shared between
// a handler and the main flow are std::atomic.
//
// Ports are in platform/ports.h. The machine starts on first use of a port, a vector or
// machine_start(); it then runs the timer at the BIOS's 18.2 Hz with a BIOS stand-in on
// vector 08h that counts the time of day and acknowledges the interrupt controller.
#include <cstdint>
#include <string>

using isr_t = void (*)();

isr_t getvect(int vector);
// Waits for a handler that is running to return, as DOS sets a vector with interrupts off.
void setvect(int vector, isr_t handler);

void disable();
void enable();

void machine_start();

// COM1 is the host serial device named by FWRITER_COM1 (default /dev/ttyS0), traced to the file
// named by FWRITER_TRACE when that is set. com1_open binds it; a device that cannot be opened
// ends the program with one line naming it and the reason, and status 1. com1_try_open binds it
// too, but returns false with that line in `reason` instead of ending the program. com1_close
// sends what is still queued, puts the device's settings back and lets it go. All may be called
// again.
void com1_open();
bool com1_try_open(std::string* reason);
void com1_close();

// The BIOS time-of-day count (ticks of 54.9 ms since midnight), as the stand-in keeps it.
uint32_t bios_time_of_day();

// The console's idle hook: waits until fd is readable, an interrupt has been handled since the
// last call, or a very short time has passed.
void machine_idle(int fd);
