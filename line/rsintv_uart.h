#pragma once
// The line on the program's own driver for the 8250 UART of COM1, IRQ 4 on vector 0Ch
// (fwriter13, fwriter12, hhwriter): the receive ring filled by rsint, and the transmit ring that
// txflash sends by polling the transmitter. Every ring index has one writer.
#include <atomic>
#include <cstdint>

#include "line/rsintv.h"

// The driver's own state keeps the short names it has always had, inside a namespace of its own
// so that they do not hide std::size and its kind from the rest of the program.
namespace rsintv {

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

extern std::atomic<isr_t> oldrsint;  // vector 0Ch as pc_v_rsinit found it
extern int16_t OrgImr;               // the controller's mask as pc_v_rsinit found it

}  // namespace rsintv

void pc_v_baudrate(uint32_t bps);  // divisor 115200 / bps; leaves the divisor latch selected
void rsint();                      // IRQ 4 handler
void rxint();                      // one received byte into the ring (from rsint)
