#pragma once
// The line and timer module: the program's own driver for the 8250 UART of COM1 with
// interrupt-driven reception, and the fast tick that every time-out of the exchanges counts.
//
// Contexts: the main flow; rsint on IRQ 4 (moves each received byte into the receive ring);
// new_08 on IRQ 0 (advances the tick counters and, while DEF is 0, sends the write-mode request
// byte). Every ring index has one writer; indices and counters are single atomic accesses.
#include <atomic>
#include <cstdint>

#include "line/line_state.h"
#include "platform/machine.h"

inline constexpr uint16_t kRxRingSize = 100;
inline constexpr uint16_t kTxRingSize = 520;

// Receive ring: rsint writes rxbuf and tail, the main flow advances ptr.
extern uint8_t rxbuf[kRxRingSize];
extern std::atomic<uint16_t> size;
extern std::atomic<uint16_t> ptr;
extern std::atomic<uint16_t> tail;

// Transmit ring: used by the main flow, or by new_08 while DEF is 0, never by both at a time.
extern uint8_t txbuf[kTxRingSize];
extern std::atomic<uint16_t> txbsiz;
extern std::atomic<uint16_t> t_ptr;
extern std::atomic<uint16_t> t_tail;

// Tick counters: advanced by new_08, cleared and compared by the exchanges.
extern std::atomic<uint32_t> cnt30sec;
extern std::atomic<uint32_t> cnt30sec2;

extern uint32_t now_bps;               // the rate pc_v_rsinit programmed
extern std::atomic<isr_t> oldrsint;    // vector 0Ch as pc_v_rsinit found it
extern std::atomic<isr_t> old_08;      // vector 08h as timer_start found it
extern int16_t OrgImr;                 // the controller's mask as pc_v_rsinit found it

// UART driver.
int16_t pc_v_rsinit();                 // opens the line with BAUDRATE, PARITY, STOPBIT, BITLENGTH
void pc_v_baudrate(uint32_t bps);      // divisor 115200 / bps; leaves the divisor latch selected
void pc_v_rsstop();                    // closes the line, restores mask, UART and vector
void rsint();                          // IRQ 4 handler
void rxint();                          // one received byte into the ring (from rsint)
int16_t rxcheck();                     // 1 while a received byte waits
int16_t rxreceive();                   // the oldest waiting byte 0..255, or 0 when none
int16_t sndstart(uint8_t c);           // queues c: 1, or 0 when the transmit ring is full
void txflash();                        // sends every queued byte, waiting for the transmitter
void rxflush();                        // drops every waiting byte (tail = ptr)

// Tick timer.
void timer_start();                    // hooks vector 08h, unmasks IRQ 0, 1229-count tick
void timer_stop();                     // normal rate and the previous handler; harmless if stopped
void new_08();                         // IRQ 0 handler while the fast tick runs
