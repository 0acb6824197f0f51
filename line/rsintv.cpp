// The UART driver of COM1: 8250 at 0x3F8, IRQ 4 on vector 0Ch.
#include "line/rsintv_uart.h"

#include "platform/ports.h"
#include "platform/wiring.h"

namespace {
constexpr uint16_t kRbrThr = 0x3F8;  // receive buffer / transmit holding; divisor low with DLAB
constexpr uint16_t kIer = 0x3F9;     // interrupt enable; divisor high with DLAB
constexpr uint16_t kIir = 0x3FA;
constexpr uint16_t kLcr = 0x3FB;
constexpr uint16_t kMcr = 0x3FC;
constexpr uint16_t kLsr = 0x3FD;
constexpr uint16_t kHoldPort = 0x06;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kMcrDtrRtsOut2 = 0x0B;
constexpr uint8_t kIerRxData = 0x01;
constexpr uint8_t kIirRxData = 0x04;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kHoldBit = 0x08;
constexpr int kCom1Vector = 0x0C;
constexpr uint32_t baud_clk = 115200;

// Ring indices and lengths: one writer each; a store publishes the slot written before it.
uint16_t load_index(const std::atomic<uint16_t>& v)
{
    return v.load(std::memory_order_acquire);
}

void store_index(std::atomic<uint16_t>& v, uint16_t value)
{
    v.store(value, std::memory_order_release);
}

uint16_t ring_count(uint16_t write, uint16_t read, uint16_t length)
{
    return write >= read ? write - read : write + length - read;
}

// The slot after `index` in a ring of `length` slots.
uint16_t ring_next(uint16_t index, uint16_t length)
{
    return static_cast<uint16_t>(index + 1 >= length ? 0 : index + 1);
}

}  // namespace

namespace rsintv {

uint8_t rxbuf[kRxRingSize];
std::atomic<uint16_t> size{0};
std::atomic<uint16_t> ptr{0};
std::atomic<uint16_t> tail{0};
uint8_t txbuf[kTxRingSize];
std::atomic<uint16_t> txbsiz{0};
std::atomic<uint16_t> t_ptr{0};
std::atomic<uint16_t> t_tail{0};
std::atomic<isr_t> oldrsint{nullptr};
int16_t OrgImr;

}  // namespace rsintv

using namespace rsintv;

int16_t pc_v_rsinit()
{
    com1_require_open();  // the program's start has wired COM1, or says here why it could not

    const uint32_t bps = static_cast<uint32_t>(BAUDRATE);
    const int stops = static_cast<int>(STOPBIT);
    const int parities = PARITY;
    const int length = BITLENGTH;
    const uint8_t m_word = static_cast<uint8_t>((length & 3) | (stops > 1 ? 0x04 : 0) | ((parities & 3) << 3));

    size = kRxRingSize;
    txbsiz = kTxRingSize;
    t_ptr = 0;
    t_tail = 0;
    ptr = 0;
    tail = 0;

    pc_v_baudrate(bps);
    outp(kLcr, m_word);
    outp(kIer, 0);
    oldrsint = getvect(kCom1Vector);
    setvect(kCom1Vector, rsint);
    outp(kMcr, inp(kMcr) | kMcrDtrRtsOut2);
    outp(kIer, kIerRxData);
    inp(kLsr);
    OrgImr = inp(kPicMask);
    outp(kPicMask, static_cast<uint8_t>(OrgImr & ~kPicIrq4Bit));
    return 0;
}

void pc_v_baudrate(uint32_t bps)
{
    // The parameter file guarantees a rate; a zero would divide by zero, so it gets the slowest.
    const uint32_t divisor = bps ? baud_clk / bps : 0;
    outp(kLcr, kLcrDlab);
    outp(kRbrThr, static_cast<uint8_t>(divisor & 0xFF));
    outp(kIer, static_cast<uint8_t>((divisor >> 8) & 0xFF));
}

void pc_v_rsstop()
{
    outp(kPicMask, static_cast<uint8_t>(OrgImr));
    outp(kIer, 0);
    outp(kMcr, 0);
    setvect(kCom1Vector, oldrsint);
}

void rsint()
{
    // The tick has the higher priority; on this machine it waits for this short handler instead
    // of interrupting it, so enable() here changes nothing.
    enable();
    if (inp(kIir) & kIirRxData)
        rxint();
    disable();
    outp(kPicCommand, kPicEoi);
}

void rxint()
{
    const uint8_t byte = inp(kRbrThr);
    const uint16_t length = load_index(size);
    const uint16_t write = load_index(tail);
    if (length == 0 || ring_count(write, load_index(ptr), length) >= length - 1)
        return;  // ring full: the byte is dropped, the ring keeps what it has
    rxbuf[write] = byte;
    store_index(tail, ring_next(write, length));
}

int16_t rxcheck()
{
    return load_index(tail) != load_index(ptr) ? 1 : 0;
}

int16_t rxreceive()
{
    const uint16_t read = load_index(ptr);
    if (read == load_index(tail))
        return 0;
    const uint8_t byte = rxbuf[read];
    const uint16_t length = load_index(size);
    store_index(ptr, ring_next(read, length));
    return byte;
}

void rxflush()
{
    // With interrupts held, so that a receive handler cannot store its tail over the flush.
    disable();
    store_index(tail, load_index(ptr));
    enable();
}

int16_t sndstart(uint8_t c)
{
    const uint16_t length = load_index(txbsiz);
    const uint16_t write = load_index(t_tail);
    if (length == 0 || ring_count(write, load_index(t_ptr), length) >= length - 1)
        return 0;
    txbuf[write] = c;
    store_index(t_tail, ring_next(write, length));
    return 1;
}

void txflash()
{
    const uint16_t length = load_index(txbsiz);
    while (load_index(t_ptr) != load_index(t_tail)) {
        // Hold test: with bit 3 of port 0x06 set the rest stays queued for the next call.
        if (inp(kHoldPort) & kHoldBit)
            return;
        while (!(inp(kLsr) & kLsrThre)) {
        }
        const uint16_t read = load_index(t_ptr);
        outp(kRbrThr, txbuf[read]);
        store_index(t_ptr, ring_next(read, length));
    }
}

void tick_send(uint8_t c)
{
    // The ring is empty while the tick sends (nothing else sends meanwhile), and txflash waits
    // for the holding register, which empties by itself.
    sndstart(c);
    txflash();
}
