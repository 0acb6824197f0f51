// The comm kit on the PC's 8250 UART: COM1 at 0x3F8, IRQ 4 on vector 0Ch of the master 8259.
//
// Contexts: the caller (the main flow, or the tick handler while it sends from the tick) and
// the port's interrupt handler. The caller touches the buffers and the transmitter state with
// interrupts held off; the handler runs with them held. Each buffer index has one writer, so
// IsRXEmpty and read_char need no interrupt lock.
#include "commkit/commkit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/wiring.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kBase = 0x3F8;
constexpr uint16_t kData = kBase + 0;  // receive buffer / transmit holding; divisor low with DLAB
constexpr uint16_t kIer = kBase + 1;   // interrupt enable; divisor high with DLAB
constexpr uint16_t kIir = kBase + 2;
constexpr uint16_t kLcr = kBase + 3;
constexpr uint16_t kMcr = kBase + 4;
constexpr uint16_t kLsr = kBase + 5;
constexpr uint16_t kMsr = kBase + 6;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr uint8_t kIerReceived = 0x01;
constexpr uint8_t kIerTransmitterEmpty = 0x02;
constexpr uint8_t kIirNothingPending = 0x01;
constexpr uint8_t kIirCauseMask = 0x06;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirReceived = 0x04;
constexpr uint8_t kIirTransmitterEmpty = 0x02;
constexpr uint8_t kMcrDtrRtsOut2 = 0x0B;  // OUT2 connects the UART's interrupt line on the PC
constexpr int kCom1Vector = 0x0C;
constexpr uint32_t kUartClock = 115200;
constexpr auto kCloseDrainBound = std::chrono::seconds(2);

// One port's buffers and what the open found, to be put back at the close.
struct KitPort {
    uint8_t rx[_DefaultRXBufferSize];
    uint8_t tx[_DefaultTXBufferSize];
    // Counters of bytes put in and taken out; their difference is what a buffer holds, up to its
    // whole size.
    std::atomic<uint32_t> rx_in{0};   // the handler
    std::atomic<uint32_t> rx_out{0};  // the caller (read_char, ClearRXBuffer)
    std::atomic<uint32_t> tx_in{0};   // the caller (write_char)
    std::atomic<uint32_t> tx_out{0};  // the handler
    // The transmit-empty interrupt is enabled: the handler sends until the buffer is empty.
    std::atomic<bool> tx_running{false};
    // When the transmitter last took a byte (or was started), for KIT_TX_TIMEOUT.
    std::atomic<int64_t> tx_progress_ns{0};
    std::atomic<uint32_t> rx_overruns{0};  // bytes dropped because the receive buffer was full

    isr_t found_vector = nullptr;
    uint8_t found_mcr = 0;
    bool found_irq_masked = true;
};

KitPort g_com1;
PORT g_com1_record;
// The records returned for a port that this machine does not have and for a second open of
// a port that is open: they only carry the status.
PORT g_no_such_port;
PORT g_refused_open;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The port's interrupt: every pending cause is served before the controller is acknowledged,
// so that the UART's interrupt line is low again and its next request makes a new edge.
void com1_interrupt()
{
    KitPort& k = g_com1;
    for (;;) {
        const uint8_t iir = inp(kIir);
        if (iir & kIirNothingPending)
            break;
        switch (iir & kIirCauseMask) {
        case kIirReceived: {
            const uint8_t byte = inp(kData);
            const uint32_t in = k.rx_in.load(std::memory_order_relaxed);
            if (in - k.rx_out.load(std::memory_order_acquire) >= _DefaultRXBufferSize) {
                k.rx_overruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            k.rx[in % _DefaultRXBufferSize] = byte;
            k.rx_in.store(in + 1, std::memory_order_release);
            break;
        }
        case kIirTransmitterEmpty: {
            const uint32_t out = k.tx_out.load(std::memory_order_relaxed);
            if (out == k.tx_in.load(std::memory_order_acquire)) {
                outp(kIer, kIerReceived);  // nothing left: the transmitter goes idle
                k.tx_running.store(false, std::memory_order_relaxed);
                break;
            }
            outp(kData, k.tx[out % _DefaultTXBufferSize]);
            k.tx_out.store(out + 1, std::memory_order_release);
            k.tx_progress_ns.store(now_ns(), std::memory_order_relaxed);
            break;
        }
        case kIirLineStatus:
            inp(kLsr);  // errors are cleared by the read; the byte itself comes as received data
            break;
        default:
            inp(kMsr);  // modem status change: nothing is watched
            break;
        }
    }
    outp(kPicCommand, kPicEoi);
}

bool is_open(const PORT* port)
{
    return port == &g_com1_record && g_com1_record.open;
}

int com1_read_char(PORT* port)
{
    if (!is_open(port))
        return KIT_GENERAL_ERROR;
    KitPort& k = g_com1;
    const uint32_t out = k.rx_out.load(std::memory_order_relaxed);
    if (out == k.rx_in.load(std::memory_order_acquire))
        return KIT_RX_EMPTY;
    const uint8_t byte = k.rx[out % _DefaultRXBufferSize];
    k.rx_out.store(out + 1, std::memory_order_release);
    return byte;
}

int com1_write_char(PORT* port, int c)
{
    if (!is_open(port))
        return KIT_GENERAL_ERROR;
    KitPort& k = g_com1;
    disable();
    const uint32_t in = k.tx_in.load(std::memory_order_relaxed);
    if (in - k.tx_out.load(std::memory_order_acquire) >= _DefaultTXBufferSize) {
        const int64_t idle_ns = now_ns() - k.tx_progress_ns.load(std::memory_order_relaxed);
        enable();
        return idle_ns > int64_t{KIT_TX_TIMEOUT_MS} * 1000000 ? KIT_TX_TIMEOUT : KIT_TX_FULL;
    }
    k.tx[in % _DefaultTXBufferSize] = static_cast<uint8_t>(c);
    k.tx_in.store(in + 1, std::memory_order_release);
    if (!k.tx_running.load(std::memory_order_relaxed)) {
        // Enabling the transmit-empty interrupt with the holding register empty raises it at once.
        k.tx_running.store(true, std::memory_order_relaxed);
        k.tx_progress_ns.store(now_ns(), std::memory_order_relaxed);
        outp(kIer, kIerReceived | kIerTransmitterEmpty);
    }
    enable();
    return KIT_OK;
}

// Lets what is still queued go out, within a bound: the program's last frame must not be cut
// off by the close.
void drain_transmitter(KitPort& k)
{
    const auto until = Clock::now() + kCloseDrainBound;
    while ((k.tx_running.load() || k.tx_in.load() != k.tx_out.load()) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int com1_port_close(PORT* port)
{
    if (!is_open(port))
        return KIT_GENERAL_ERROR;
    KitPort& k = g_com1;
    drain_transmitter(k);
    disable();
    outp(kIer, 0);
    outp(kMcr, k.found_mcr);
    const uint8_t mask = inp(kPicMask);
    outp(kPicMask, static_cast<uint8_t>(k.found_irq_masked ? mask | kPicIrq4Bit : mask & ~kPicIrq4Bit));
    k.tx_running = false;
    g_com1_record.open = false;
    enable();
    setvect(kCom1Vector, k.found_vector);
    return KIT_OK;
}

int closed_read_char(PORT*)
{
    return KIT_GENERAL_ERROR;
}

int closed_write_char(PORT*, int)
{
    return KIT_GENERAL_ERROR;
}

int closed_port_close(PORT*)
{
    return KIT_GENERAL_ERROR;
}

PORT* failed(PORT* record, int16_t status)
{
    record->status = status;
    return record;
}

int16_t line_control(long baud, char parity, int word_length, int stop_bits, uint16_t* divisor)
{
    if (baud < 2 || baud > static_cast<long>(kUartClock))
        return KIT_BAD_BAUD;
    uint8_t parity_bits;
    switch (parity) {
    case 'N':
    case 'n': parity_bits = 0x00; break;
    case 'O':
    case 'o': parity_bits = 0x08; break;
    case 'E':
    case 'e': parity_bits = 0x18; break;
    case 'M':
    case 'm': parity_bits = 0x28; break;  // stick parity, always 1
    case 'S':
    case 's': parity_bits = 0x38; break;  // stick parity, always 0
    default: return KIT_BAD_PARITY;
    }
    if (word_length < 5 || word_length > 8)
        return KIT_BAD_WORD_LENGTH;
    if (stop_bits != 1 && stop_bits != 2)
        return KIT_BAD_STOP_BITS;
    *divisor = static_cast<uint16_t>(kUartClock / static_cast<uint32_t>(baud));
    return static_cast<int16_t>((word_length - 5) | (stop_bits == 2 ? kLcrTwoStopBits : 0) | parity_bits);
}

}  // namespace

PORT* PortOpenKit(int port, long baud, char parity, int word_length, int stop_bits)
{
    if (port != 0) {
        g_no_such_port = PORT{KIT_BAD_PORT, closed_read_char, closed_write_char, closed_port_close, port, false};
        return &g_no_such_port;
    }
    PORT* const record = &g_com1_record;
    if (record->open) {  // refused; the open port goes on undisturbed
        g_refused_open = PORT{KIT_PORT_IN_USE, closed_read_char, closed_write_char, closed_port_close, port, false};
        return &g_refused_open;
    }
    *record = PORT{KIT_GENERAL_ERROR, com1_read_char, com1_write_char, com1_port_close, 0, false};
    uint16_t divisor = 0;
    const int16_t lcr = line_control(baud, parity, word_length, stop_bits, &divisor);
    if (lcr < 0)
        return failed(record, lcr);
    std::string reason;
    if (!com1_is_open(&reason)) {  // COM1 as the program's start wired it
        std::fprintf(stderr, "%s\n", reason.c_str());
        return failed(record, KIT_NO_DEVICE);
    }

    KitPort& k = g_com1;
    k.rx_in = 0;
    k.rx_out = 0;
    k.tx_in = 0;
    k.tx_out = 0;
    k.tx_running = false;
    k.rx_overruns = 0;

    outp(kIer, 0);
    outp(kLcr, kLcrDlab);
    outp(kData, static_cast<uint8_t>(divisor & 0xFF));
    outp(kIer, static_cast<uint8_t>(divisor >> 8));
    outp(kLcr, static_cast<uint8_t>(lcr));
    // Whatever the UART held from before is dropped.
    inp(kLsr);
    inp(kData);
    inp(kIir);
    inp(kMsr);

    k.found_vector = getvect(kCom1Vector);
    setvect(kCom1Vector, com1_interrupt);
    disable();
    k.found_mcr = inp(kMcr);
    outp(kMcr, kMcrDtrRtsOut2);
    const uint8_t mask = inp(kPicMask);
    k.found_irq_masked = mask & kPicIrq4Bit;
    outp(kPicMask, static_cast<uint8_t>(mask & ~kPicIrq4Bit));
    outp(kIer, kIerReceived);
    record->status = KIT_OK;
    record->open = true;
    enable();
    return record;
}

int IsRXEmpty(PORT* port)
{
    if (!is_open(port))
        return KIT_GENERAL_ERROR;
    const KitPort& k = g_com1;
    return k.rx_in.load(std::memory_order_acquire) == k.rx_out.load(std::memory_order_relaxed) ? 1 : 0;
}

int ClearRXBuffer(PORT* port)
{
    if (!is_open(port))
        return KIT_GENERAL_ERROR;
    KitPort& k = g_com1;
    // With interrupts held, so that the handler cannot store a byte over the clear.
    disable();
    k.rx_out.store(k.rx_in.load(std::memory_order_acquire), std::memory_order_release);
    enable();
    return KIT_OK;
}
