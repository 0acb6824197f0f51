#pragma once
// The machine under the program: interrupt vectors, the interrupt flag, and idling. Its ports
// are in platform/ports.h; how the UART meets a host device, in platform/serial_backend.h.
// The door of the machine room for line/, commkit/, app/, the other rooms and the tests;
// platform/ uses nothing above it.
// Errors: the emulated devices never fail (a port nobody decodes reads 0xFF); a host device that
// cannot be opened leaves COM1 without one, which the line driver reports when it opens the line
// (platform/wiring.h); one that fails later is noted in the COM1 trace and degrades like a line
// nobody listens to. Nothing throws.
//
// Threads, all of them:
//  - the main flow: the program. It idles only in the console's key test and line input
//    (machine_idle: a poll of standard input and of an event that every handled interrupt
//    sets, until the next timer tick at the latest), and in a line status read while the
//    transmitter is busy (a bounded wait in the UART). An idle main flow takes the timer's ticks
//    itself, as a halted processor takes the interrupt that wakes it: a tick costs one wake-up
//    (but a tick that may wait for a busy transmitter is left to the interrupt thread, so the
//    program's loop goes on meanwhile). Ticks that fall due while a handler runs merge into one,
//    as on a PC whose tick outlasts its period; ticks a late host thread finds due are each run;
//  - one interrupt thread: owns the deadline of the next timer tick (the 8254 is a state machine
//    that it asks) and runs every other interrupt handler, and the ticks while the main flow is
//    busy (looking a few milliseconds after a tick fell due while the main flow idles). Handlers
//    run one at a time, on either thread, never while the main flow holds interrupts off with
//    disable(). Inside a handler, enable() and disable() change nothing: the next interrupt
//    waits until the handler returns;
//  - one I/O thread per host device (COM1's, in the host serial binding): reads and writes the
//    device; hands received bytes to the UART, which raises IRQ 4 through the controller.
// The interrupt thread and the I/O threads start with the signals the program handles blocked
// (platform/restore.h): every signal handler runs on the main flow.
// The UART's registers are guarded by its own lock, held briefly on every byte; its calls to the
// back end that may wait for the device come after it, in order, under the UART's plug lock. The
// controller, the timer and the vectors are guarded by the machine's lock, and the bytes on their
// way to the host by the binding's transmit queue lock. Variables shared between a handler and
// the main flow are std::atomic.
//
// The machine starts on first use of a port or a vector, or with machine_start(); it then runs
// the timer at the BIOS's 18.2 Hz with a BIOS stand-in on vector 08h that counts the time of
// day and acknowledges the interrupt controller.
#include <cstdint>

using isr_t = void (*)();

isr_t getvect(int vector);
// Waits for a handler that is running to return, as DOS sets a vector with interrupts off.
void setvect(int vector, isr_t handler);

void disable();
void enable();

// Starts the machine and lets the console's waits idle it (machine_idle).
void machine_start();

// For tests: the controller, the timer, the vectors and the UART's registers as after power-on
// (the BIOS stand-in on 08h, the mask as the BIOS leaves it, 18.2 Hz, no device on COM1).
void machine_reset();
// For tests: counter 0's count as last programmed, 1..65536 (0 programmed is 65536).
uint32_t machine_pit_reload();

// The BIOS time-of-day count (ticks of 54.9 ms since midnight), as the stand-in keeps it.
uint32_t bios_time_of_day();

// The console's idle hook: waits until fd is readable, an interrupt has been handled since the
// last call, or a very short time has passed. False when it found fd not readable as it woke.
bool machine_idle(int fd);
