#pragma once
// The door of line/, the line and timer module rsintv: used by app/ (and the tests and
// benchmarks of the line); it uses platform/ and, in its comm-kit form, commkit/.
// Errors: the line's calls return what they say below (sndstart 0 when nothing was queued,
// rxreceive 0 or -8 when no byte waits); a line that cannot be opened (the program's start
// could not wire COM1 to its host device, platform/wiring.h) ends the program with status 1 and
// a one-line message. Nothing throws.
//
// The line operations that the exchanges call, and the fast tick that every time-out of the
// exchanges counts. The line comes in two forms under the same names: the program's own driver for the 8250 UART of COM1 (rsintv.cpp, rsintv_uart.h) and
// the same operations on the comm kit (rsintv_commkit.cpp, rsintv_commkit.h). A deliverable
// links one of them; the tick (tick.cpp) is the same in both.
//
// Contexts: the main flow; the line's receive interrupt on IRQ 4; new_08 on IRQ 0 (advances
// the tick counters and, while DEF is 0, sends the write-mode request byte with tick_send).
// Counters are single atomic accesses.
#include <atomic>
#include <cstdint>

#include "line/line_state.h"
#include "platform/machine.h"

// Tick counters: advanced by new_08, cleared and compared by the exchanges.
extern std::atomic<uint32_t> cnt30sec;
extern std::atomic<uint32_t> cnt30sec2;

extern std::atomic<isr_t> old_08;  // vector 08h as timer_start found it

// The line.
int16_t pc_v_rsinit();        // opens the line on COM1 as wired, with the parameter file's settings
void pc_v_rsstop();           // closes the line and puts back what the open changed
int16_t rxcheck();            // 1 while a received byte waits
int16_t rxreceive();          // the oldest waiting byte 0..255 (when none: see the form)
int16_t sndstart(uint8_t c);  // queues c: 1 when queued, 0 when not
void txflash();               // sends what is queued (nothing to do on the comm kit)
void rxflush();               // drops every waiting byte
// The tick's send of one byte: like sndstart and txflash, but it never waits for room in a
// transmit buffer, which cannot drain while the tick runs; a byte that finds no room is skipped.
void tick_send(uint8_t c);

// Tick timer.
void timer_start();  // hooks vector 08h, unmasks IRQ 0, 1229-count tick
void timer_stop();   // normal rate and the previous handler; harmless if stopped
void new_08();       // IRQ 0 handler while the fast tick runs
