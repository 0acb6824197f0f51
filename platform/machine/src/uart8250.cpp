#include "uart8250.h"

#include "platform/ports.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

namespace {
// Register offsets.
constexpr uint16_t kData = 0;  // RBR / THR; divisor latch low while DLAB
constexpr uint16_t kIer = 1;   // divisor latch high while DLAB
constexpr uint16_t kIir = 2;
constexpr uint16_t kLcr = 3;
constexpr uint16_t kMcr = 4;
constexpr uint16_t kLsr = 5;
constexpr uint16_t kMsr = 6;
constexpr uint16_t kScr = 7;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kLsrErrors = 0x1E;
// The port bus reads the line status without the UART, by these bits.
static_assert(kLsrThre == port_bus::kTransmitterEmpty && kLsrErrors == port_bus::kLineErrors);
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
    std::lock_guard plug(backend_mu_);
    // DTR and RTS start as the device has them: attaching changes nothing on the connector. The
    // line settings reach the device when the program next programs them.
    const std::optional<ModemLines> lines = backend ? backend->modem_lines() : std::nullopt;
    std::lock_guard lk(mu_);
    backend_ = backend;
    line_applied_ = false;
    settings_pending_ = false;
    if (backend) {
        if (lines)
            r_.mcr = static_cast<uint8_t>((r_.mcr & ~(kMcrDtr | kMcrRts)) | (lines->dtr ? kMcrDtr : 0) |
                                          (lines->rts ? kMcrRts : 0));
        applied_modem_ = modem_outputs_locked();
    }
    r_.lsr |= kLsrThre | kLsrTemt;
    update_irq_locked();
}

void Uart8250::reset()
{
    std::lock_guard plug(backend_mu_);
    std::lock_guard lk(mu_);
    backend_ = nullptr;
    settings_pending_ = false;
    r_ = Registers{};
    line_applied_ = false;
    applied_modem_ = 0;
    update_irq_locked();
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

inline uint8_t Uart8250::iir_locked() const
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

uint8_t Uart8250::modem_outputs_locked() const
{
    // In loopback the modem outputs are cut off from the connector.
    return (r_.mcr & kMcrLoop) ? 0 : (r_.mcr & (kMcrDtr | kMcrRts));
}

inline void Uart8250::update_irq_locked()
{
    line_status_.store(r_.lsr, std::memory_order_release);
    const bool level = iir_locked() != kIirNone && (r_.mcr & kMcrOut2);
    if (level != irq_level_) {
        irq_level_ = level;
        irq_line_(level);
    }
}

void Uart8250::apply_settings()
{
    std::lock_guard plug(backend_mu_);
    // Registers written while the back end takes one change are taken in the next round.
    for (;;) {
        SerialBackend* backend;
        std::optional<LineSettings> line;
        std::optional<ModemLines> modem;
        {
            std::lock_guard lk(mu_);
            backend = backend_;
            if (backend) {
                // Settings reach the host only with the divisor latch closed, so the half-written
                // divisor and the latch-select value of the line control register never become a
                // line setting.
                if (!(r_.lcr & kLcrDlab)) {
                    const LineSettings s = decode_line_locked();
                    if (!line_applied_ || !(s == applied_line_)) {
                        applied_line_ = s;
                        line_applied_ = true;
                        line = s;
                    }
                }
                const uint8_t outputs = modem_outputs_locked();
                if (outputs != applied_modem_) {
                    applied_modem_ = outputs;
                    modem = ModemLines{(outputs & kMcrDtr) != 0, (outputs & kMcrRts) != 0};
                }
            }
            if (!line && !modem) {
                settings_pending_ = false;
                return;
            }
        }
        if (line)
            backend->set_line(*line);
        if (modem)
            backend->set_modem(*modem);
    }
}

void Uart8250::run(Afterwards afterwards)
{
    if (afterwards == Afterwards::apply_settings) {
        apply_settings();
        return;
    }
    // The plug lock keeps the back end from being let go meanwhile (backend_ changes only with it).
    std::lock_guard plug(backend_mu_);
    if (!backend_)
        return;
    if (afterwards == Afterwards::call_when_free)
        backend_->call_when_free();
    else
        backend_->receiver_free();
}

Uart8250::Afterwards Uart8250::settings_written_locked()
{
    if (!backend_)
        return Afterwards::nothing;
    settings_pending_ = true;
    return Afterwards::apply_settings;
}

inline void Uart8250::transmit_locked(uint8_t byte, Afterwards* afterwards)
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
    if (!backend_ || backend_->write(byte)) {
        r_.thr_interrupt = true;
        return;
    }
    r_.lsr &= ~(kLsrThre | kLsrTemt);
    if (r_.ier & kIerThre)
        *afterwards = Afterwards::call_when_free;
}

void Uart8250::set_transmitter_free_locked()
{
    if (!(r_.lsr & kLsrThre)) {
        r_.lsr |= kLsrThre | kLsrTemt;
        r_.thr_interrupt = true;
    }
}

void Uart8250::sender_pauses()
{
    std::lock_guard plug(backend_mu_);
    if (backend_)
        backend_->sender_pauses();
}

void Uart8250::wait_for_transmitter_locked(std::unique_lock<SpinLock>& lk)
{
    SerialBackend* const backend = backend_;
    if ((r_.lsr & kLsrThre) || !backend)
        return;
    // The device gets what was sent before the sender sleeps: the sender's wake is then the only
    // one a batch of characters costs.
    lk.unlock();
    {
        std::lock_guard plug(backend_mu_);
        if (backend_ == backend)
            backend->sender_pauses();
    }
    lk.lock();
    if ((r_.lsr & kLsrThre) || backend_ != backend)
        return;
    const auto limit = std::chrono::steady_clock::now() + kLsrWaitMax;
    const auto until = std::min(backend->transmitter_free_at(), limit);
    // One system call to sleep to the time the back end named (a timed wait on a condition
    // variable costs a second futex call on the way out). Whatever frees the transmitter or
    // changes the back end meanwhile is seen at that time, which is a few characters at most.
    lk.unlock();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    lk.lock();
    if (!(r_.lsr & kLsrThre) && backend_ == backend && backend->transmitter_can_take())
        set_transmitter_free_locked();
}

uint8_t Uart8250::read(uint16_t offset)
{
    Afterwards afterwards = Afterwards::nothing;
    uint8_t value = 0xFF;
    std::unique_lock lk(mu_);
    switch (offset) {
    case kData:
        if (r_.lcr & kLcrDlab) {
            value = r_.dll;
            break;
        }
        value = r_.rbr;
        if (r_.lsr & kLsrDr) {
            r_.lsr &= ~kLsrDr;
            if (backend_ && !(r_.mcr & kMcrLoop))
                afterwards = Afterwards::receiver_free;
        }
        break;
    case kIer: value = (r_.lcr & kLcrDlab) ? r_.dlm : r_.ier; break;
    case kIir:
        value = iir_locked();
        // Reading the identification clears a transmit-empty interrupt that it reports.
        if (value == kIirThre)
            r_.thr_interrupt = false;
        break;
    case kLcr: value = r_.lcr; break;
    case kMcr: value = r_.mcr; break;
    case kLsr:
        wait_for_transmitter_locked(lk);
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
    case kScr: value = r_.scr; break;
    }
    update_irq_locked();
    lk.unlock();
    if (afterwards != Afterwards::nothing)
        run(afterwards);
    return value;
}

inline Uart8250::Afterwards Uart8250::write_locked(uint16_t offset, uint8_t value)
{
    Afterwards afterwards = Afterwards::nothing;
    switch (offset) {
    case kData:
        if (r_.lcr & kLcrDlab)
            r_.dll = value;
        else if (settings_pending_)
            return Afterwards::settings_first;
        else if (r_.lsr & kLsrThre)
            transmit_locked(value, &afterwards);
        // A byte written while the holding register is still full is lost, as on the chip.
        break;
    case kIer:
        if (r_.lcr & kLcrDlab) {
            r_.dlm = value;
        } else {
            // Enabling the transmit-empty interrupt with the holding register empty raises it.
            if ((value & kIerThre) && !(r_.ier & kIerThre)) {
                if (r_.lsr & kLsrThre)
                    r_.thr_interrupt = true;
                else if (backend_)
                    afterwards = Afterwards::call_when_free;
            }
            r_.ier = value & 0x0F;
        }
        break;
    case kIir: break;  // the 8250 has no FIFO control register
    case kLcr:
        r_.lcr = value;
        afterwards = settings_written_locked();
        break;
    case kMcr:
        r_.mcr = value & 0x1F;
        afterwards = settings_written_locked();
        break;
    case kLsr:
    case kMsr: break;  // read-only on the PC
    case kScr: r_.scr = value; break;
    }
    update_irq_locked();
    return afterwards;
}

void Uart8250::write(uint16_t offset, uint8_t value)
{
    for (;;) {
        Afterwards afterwards;
        {
            std::lock_guard lk(mu_);
            afterwards = write_locked(offset, value);
        }
        if (afterwards == Afterwards::nothing)
            return;
        if (afterwards != Afterwards::settings_first) {
            run(afterwards);
            return;
        }
        apply_settings();  // another thread's, before this byte: then the byte again
    }
}

bool Uart8250::can_receive()
{
    std::lock_guard lk(mu_);
    return !(r_.lsr & kLsrDr) && !(r_.mcr & kMcrLoop);
}

void Uart8250::receive(uint8_t byte)
{
    std::lock_guard lk(mu_);
    if (r_.lsr & kLsrDr)
        r_.lsr |= kLsrOe;  // the byte before was not read: overrun
    r_.rbr = byte;
    r_.lsr |= kLsrDr;
    update_irq_locked();
}

void Uart8250::transmitter_free()
{
    std::lock_guard lk(mu_);
    set_transmitter_free_locked();
    update_irq_locked();
}
