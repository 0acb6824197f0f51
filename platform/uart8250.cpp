#include "platform/uart8250.h"

#include <cstdio>

#include "platform/transmit_queue.h"

namespace {
// Register offsets.
constexpr uint16_t kIer = 1;       // divisor latch high while DLAB
constexpr uint16_t kIir = 2;
constexpr uint16_t kLcr = 3;
constexpr uint16_t kMcr = 4;
constexpr uint16_t kMsr = 6;
constexpr uint16_t kScr = 7;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerLsr = 0x04, kIerMsr = 0x08;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10;
constexpr uint8_t kIirNone = 0x01, kIirLsr = 0x06, kIirRx = 0x04, kIirThre = 0x02, kIirMsr = 0x00;
// Without a host modem status input the line is taken as connected: CTS, DSR and DCD on.
constexpr uint8_t kMsrConnected = 0xB0;
}  // namespace

std::string LineSettings::describe() const
{
    const char* stops = stop_half_bits == 4 ? "2" : stop_half_bits == 3 ? "1.5" : "1";
    char text[40];
    std::snprintf(text, sizeof text, "%u %d%c%s", bits_per_second(), data_bits, parity, stops);
    return text;
}

void Uart8250::attach(SerialBackend* backend)
{
    std::lock_guard lk(mu_);
    backend_.store(backend);
    direct_queue_.store(backend ? backend->direct_queue() : nullptr);
    line_applied_ = false;
    applied_modem_ = 0xFF;
    // The modem outputs follow the modem control register from the start; the line settings
    // reach the device when the program next programs them.
    apply_modem_locked();
    r_.lsr |= kLsrThre | kLsrTemt;
    lsr_snapshot_.store(r_.lsr, std::memory_order_release);
}

LineSettings Uart8250::line_settings()
{
    std::lock_guard lk(mu_);
    return decode_line_locked();
}

LineSettings Uart8250::decode_line_locked() const
{
    LineSettings s;
    s.divisor = static_cast<uint32_t>(r_.dlm << 8 | r_.dll);
    s.data_bits = 5 + (r_.lcr & 3);
    if (!(r_.lcr & 0x08))
        s.parity = 'N';
    else if (r_.lcr & 0x20)
        s.parity = (r_.lcr & 0x10) ? 'S' : 'M';  // stick parity
    else
        s.parity = (r_.lcr & 0x10) ? 'E' : 'O';
    // The stop-bit select gives two stop bits, or one and a half with five data bits.
    s.stop_half_bits = !(r_.lcr & 0x04) ? 2 : (s.data_bits == 5 ? 3 : 4);
    return s;
}

uint8_t Uart8250::iir_locked() const
{
    if ((r_.ier & kIerLsr) && (r_.lsr & kLsrErrors))
        return kIirLsr;
    if ((r_.ier & kIerRx) && (r_.lsr & kLsrDr))
        return kIirRx;
    if ((r_.ier & kIerThre) && r_.thr_interrupt)
        return kIirThre;
    if ((r_.ier & kIerMsr) && (r_.msr & 0x0F))
        return kIirMsr;
    return kIirNone;
}

void Uart8250::update_irq_locked()
{
    lsr_snapshot_.store(r_.lsr, std::memory_order_release);
    plain_transmit_.store(!(r_.lcr & kLcrDlab) && !(r_.mcr & kMcrLoop) && !(r_.ier & kIerThre) &&
                              (r_.lsr & kLsrThre) && backend_.load() != nullptr,
                          std::memory_order_release);
    const bool level = iir_locked() != kIirNone && (r_.mcr & kMcrOut2);
    if (level != irq_level_) {
        irq_level_ = level;
        irq_line_(level);
    }
}

void Uart8250::apply_line_locked()
{
    SerialBackend* const backend = backend_.load();
    if (!backend)
        return;
    // Settings reach the host only with the divisor latch closed, so the half-written divisor and
    // the latch-select value of the line control register never become a line setting.
    if (!(r_.lcr & kLcrDlab)) {
        const LineSettings s = decode_line_locked();
        if (!line_applied_ || !(s == applied_line_)) {
            applied_line_ = s;
            line_applied_ = true;
            backend->set_line(s);
        }
    }
    apply_modem_locked();
}

void Uart8250::apply_modem_locked()
{
    SerialBackend* const backend = backend_.load();
    if (!backend)
        return;
    // In loopback the modem outputs are cut off from the connector.
    const uint8_t modem = (r_.mcr & kMcrLoop) ? 0 : (r_.mcr & (kMcrDtr | kMcrRts));
    if (modem != applied_modem_) {
        applied_modem_ = modem;
        backend->set_modem(modem & kMcrDtr, modem & kMcrRts);
    }
}

void Uart8250::transmit_locked(uint8_t byte)
{
    r_.thr_interrupt = false;
    if (r_.mcr & kMcrLoop) {
        // Loopback: the byte comes straight back into the receive buffer.
        if (r_.lsr & kLsrDr)
            r_.lsr |= kLsrOe;
        r_.rbr = byte;
        r_.lsr |= kLsrDr;
        r_.thr_interrupt = true;
        return;
    }
    SerialBackend* const backend = backend_.load();
    const bool more = backend ? backend->write(byte) : true;
    if (more) {
        r_.thr_interrupt = true;
    } else {
        r_.lsr &= ~(kLsrThre | kLsrTemt);
    }
}

uint8_t Uart8250::read_register(uint16_t offset)
{
    std::lock_guard lk(mu_);
    uint8_t value = 0xFF;
    switch (offset) {
    case kData:
        if (r_.lcr & kLcrDlab) {
            value = r_.dll;
            break;
        }
        value = r_.rbr;
        if (r_.lsr & kLsrDr) {
            r_.lsr &= ~kLsrDr;
            SerialBackend* const backend = backend_.load();
            if (backend && !(r_.mcr & kMcrLoop))
                backend->receiver_free();
        }
        break;
    case kIer:
        value = (r_.lcr & kLcrDlab) ? r_.dlm : r_.ier;
        break;
    case kIir:
        value = iir_locked();
        // Reading the identification clears a transmit-empty interrupt that it reports.
        if (value == kIirThre)
            r_.thr_interrupt = false;
        break;
    case kLcr:
        value = r_.lcr;
        break;
    case kMcr:
        value = r_.mcr;
        break;
    case kLsr:
        value = r_.lsr;
        r_.lsr &= ~kLsrErrors;
        break;
    case kMsr:
        if (r_.mcr & kMcrLoop) {
            // Loopback: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD.
            value = static_cast<uint8_t>(((r_.mcr & kMcrRts) ? 0x10 : 0) | ((r_.mcr & kMcrDtr) ? 0x20 : 0) |
                                         ((r_.mcr & kMcrOut1) ? 0x40 : 0) | ((r_.mcr & kMcrOut2) ? 0x80 : 0));
        } else {
            value = kMsrConnected | r_.msr;
        }
        r_.msr &= 0xF0;
        break;
    case kScr:
        value = r_.scr;
        break;
    }
    update_irq_locked();
    return value;
}

void Uart8250::write_register(uint16_t offset, uint8_t value)
{
    // A write to the holding register that changes nothing but the host queue needs no lock.
    // The byte that fills the queue takes the locked path, which also clears the empty bit.
    if (offset == kData && plain_transmit_.load(std::memory_order_acquire) && !direct_queue_.load()) {
        SerialBackend* const backend = backend_.load(std::memory_order_acquire);
        if (backend && backend->write_if_room(value))
            return;
    }
    std::lock_guard lk(mu_);
    switch (offset) {
    case kData:
        if (r_.lcr & kLcrDlab)
            r_.dll = value;
        else if (r_.lsr & kLsrThre)
            transmit_locked(value);
        // A byte written while the holding register is still full is lost, as on the chip.
        break;
    case kIer:
        if (r_.lcr & kLcrDlab) {
            r_.dlm = value;
        } else {
            // Enabling the transmit-empty interrupt with the holding register empty raises it.
            if ((value & kIerThre) && !(r_.ier & kIerThre) && (r_.lsr & kLsrThre))
                r_.thr_interrupt = true;
            r_.ier = value & 0x0F;
        }
        break;
    case kIir:
        break;  // the 8250 has no FIFO control register
    case kLcr:
        r_.lcr = value;
        apply_line_locked();
        break;
    case kMcr:
        r_.mcr = value & 0x1F;
        apply_line_locked();
        break;
    case kLsr:
    case kMsr:
        break;  // read-only on the PC
    case kScr:
        r_.scr = value;
        break;
    }
    update_irq_locked();
}

bool Uart8250::receive(uint8_t byte)
{
    std::lock_guard lk(mu_);
    if ((r_.lsr & kLsrDr) || (r_.mcr & kMcrLoop))
        return false;
    r_.rbr = byte;
    r_.lsr |= kLsrDr;
    update_irq_locked();
    return true;
}

void Uart8250::transmitter_ready()
{
    std::lock_guard lk(mu_);
    if (!(r_.lsr & kLsrThre)) {
        r_.lsr |= kLsrThre | kLsrTemt;
        r_.thr_interrupt = true;
    }
    update_irq_locked();
}
