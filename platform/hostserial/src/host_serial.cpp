#include "platform/host_serial.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/restore.h"
#include "platform/spin_lock.h"

#include "com_trace.h"
#include "serial_link.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRxChunk = 256;
constexpr unsigned long kIoTimerSlackNs = 1000;  // so that a gathering step is 20 us, not 70

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Clock::time_point from_ns(int64_t ns)
{
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

std::string wall_clock()
{
    char text[16] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm))
        std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

}  // namespace

struct HostSerial::Impl {
    explicit Impl(bool paced) : link(paced) {}

    std::string path;
    SerialFrontEnd* uart = nullptr;
    std::unique_ptr<SerialDevice> device;
    ComTrace trace;
    int wake_fd = -1;  // eventfd: wakes the I/O thread out of poll
    std::thread io;

    // The device is used, closed and reopened under this lock, and the program's settings that
    // the link keeps are changed under it too.
    std::mutex device_mu;

    // Held around every call into the link: a few instructions, by the sender on every byte.
    SpinLock mu;
    std::condition_variable_any drained_cv;
    SerialLink link;

    // The I/O thread's own. A lost pseudo-terminal never comes back: the kernel gives its number
    // to the next pair opened, by whichever program. Its number, so that a stranger's device is
    // not taken for it.
    uint64_t lost_pseudo_terminal = 0;

    void wake_io()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_fd, &one, sizeof one);
    }

    // One step of the link under the lock; the I/O thread is woken after it, outside the lock,
    // when the step says it has something to do.
    void step_and_wake(bool (SerialLink::*step)())
    {
        bool wake;
        {
            std::lock_guard lk(mu);
            wake = (link.*step)();
        }
        if (wake)
            wake_io();
    }

    // Whether the device is away now, and how often it went: the program's records ask.
    std::atomic<bool> gone{false};
    std::atomic<uint64_t> losses{0};

    void note(const LinkEffects& effects)
    {
        if (effects.note_count == 0)
            return;
        const std::string now = wall_clock();
        for (size_t i = 0; i < effects.note_count; ++i) {
            const LinkNote& n = effects.notes[i];
            if (n.kind == LinkNote::Kind::gone) {
                losses.fetch_add(1);
                gone.store(true);
            } else if (n.kind == LinkNote::Kind::back) {
                gone.store(false);
            }
            trace.note(n.text(now));
        }
    }

    void carry_out(const LinkEffects& effects)
    {
        if (effects.drained)
            drained_cv.notify_all();
        if (effects.transmitter_free)
            uart->transmitter_free();
        note(effects);
    }

    // With device_mu held.
    void trace_settings_locked()
    {
        std::optional<LineSettings> line;
        ModemLines modem;
        {
            std::lock_guard lk(mu);
            line = link.line();
            modem = link.modem_lines().value_or(ModemLines{});
        }
        if (line)
            trace.settings(line->describe(), modem.dtr, modem.rts);
    }

    // With device_mu held and the device open: the line as the program set it.
    void apply_line_locked(const LineSettings& line)
    {
        DeviceLine got;
        std::string error;
        uint32_t rate = line.bits_per_second();
        if (!device->set_line(line, &got, &error)) {
            trace.note("the device refused " + line.describe() + ": " + error);
        } else {
            // A pseudo-terminal forces 8 data bits without parity: the trace says so, so that a
            // parity mismatch is not looked for on the line.
            if (got.data_bits != line.data_bits || got.parity != (line.parity != 'N'))
                trace.note("the device keeps " + std::to_string(got.data_bits) + " data bits and " +
                           (got.parity ? "parity" : "no parity"));
            // Not every adapter offers every rate (12800 and 16457 bit/s are not common).
            const double gap =
                got.bits_per_second == 0 ? 1.0 : std::abs(static_cast<double>(got.bits_per_second) - rate) / rate;
            if (gap > 0.02) {
                char text[128];
                std::snprintf(text, sizeof text, "the device runs at %u bit/s for the %u asked (%.1f %% off)",
                              got.bits_per_second, rate, 100.0 * gap);
                trace.note(text);
            }
            if (got.bits_per_second > 0)
                rate = got.bits_per_second;
        }
        std::lock_guard lk(mu);
        link.device_runs(line, rate);
    }

    // I/O thread: the system calls the link asks for, and their answers.
    void run();
    void write_to_device(std::span<const uint8_t> bytes);
    void close_lost_device();
    void reopen();
};

void HostSerial::Impl::run()
{
    uint8_t rx[kRxChunk];
    size_t rx_pos = 0, rx_len = 0;
    for (;;) {
        // Received bytes go to the UART as it takes them; the rest wait here, and in the device.
        while (rx_pos < rx_len && uart->can_receive())
            uart->receive(rx[rx_pos++]);

        const int64_t now = now_ns();
        IoRequest request;
        LinkEffects effects;
        {
            std::lock_guard lk(mu);
            request = link.next(now, rx_pos < rx_len);
            effects = link.take_effects();
        }
        carry_out(effects);

        switch (request.kind) {
        case IoRequest::Kind::stop: return;
        case IoRequest::Kind::gather: std::this_thread::sleep_for(std::chrono::nanoseconds(request.until - now)); break;
        case IoRequest::Kind::write: write_to_device(request.bytes); break;
        case IoRequest::Kind::read: {
            const ssize_t n = ::read(device->fd(), rx, sizeof rx);
            const int error = errno;
            if (n > 0) {
                trace.bytes(ComTrace::Direction::rx, rx, static_cast<size_t>(n));
                rx_pos = 0;
                rx_len = static_cast<size_t>(n);
            }
            std::lock_guard lk(mu);
            link.device_read(n, error);
            break;
        }
        case IoRequest::Kind::close_device:
            rx_pos = rx_len = 0;
            close_lost_device();
            break;
        case IoRequest::Kind::open_device: reopen(); break;
        case IoRequest::Kind::wait: {
            // The UART may have taken its byte before it could know that this thread waits for it.
            if (rx_pos < rx_len && uart->can_receive()) {
                std::lock_guard lk(mu);
                link.wait_called_off();
                break;
            }
            const bool poll_device = request.poll_in || request.poll_out;
            pollfd p[2] = {{poll_device ? device->fd() : -1,
                            static_cast<short>((request.poll_in ? POLLIN : 0) | (request.poll_out ? POLLOUT : 0)), 0},
                           {wake_fd, POLLIN, 0}};
            const int64_t timeout_ns = request.until < 0 ? -1 : std::max<int64_t>(request.until - now, 0);
            const timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                                   static_cast<long>(timeout_ns % 1000000000)};
            ::ppoll(p, 2, timeout_ns < 0 ? nullptr : &timeout, nullptr);
            {
                std::lock_guard lk(mu);
                link.woke(now_ns(), p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL), rx_pos < rx_len);
            }
            if (p[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
            }
            break;
        }
        }
    }
}

void HostSerial::Impl::write_to_device(std::span<const uint8_t> bytes)
{
    const ssize_t w = ::write(device->fd(), bytes.data(), bytes.size());
    const int error = errno;
    LinkEffects effects;
    {
        std::lock_guard lk(mu);
        link.wrote(now_ns(), w, error);
        effects = link.take_effects();
    }
    carry_out(effects);
    if (w > 0)
        trace.bytes(ComTrace::Direction::tx, bytes.data(), static_cast<size_t>(w));
}

void HostSerial::Impl::close_lost_device()
{
    {
        std::lock_guard lk(device_mu);
        lost_pseudo_terminal = pseudo_terminal_open_as(device->fd());
        device->close();
    }
    LinkEffects effects;
    {
        std::lock_guard lk(mu);
        link.device_closed(now_ns());
        effects = link.take_effects();
    }
    carry_out(effects);
}

void HostSerial::Impl::reopen()
{
    bool opened = false;
    // Not while the name still leads to the lost pseudo-terminal's number.
    if (lost_pseudo_terminal == 0 || pseudo_terminal_at(path) != lost_pseudo_terminal) {
        std::lock_guard lk(device_mu);
        std::string error;
        opened = device->open(path, &error);
        if (opened) {
            LinkSettings settings;
            {
                std::lock_guard q(mu);
                settings = link.device_opened();
            }
            if (settings.line)
                apply_line_locked(*settings.line);
            if (settings.modem) {
                const auto found = device->modem_lines();
                if (found && !(*found == *settings.modem))
                    device->set_modem_lines(*settings.modem);
            }
        }
    }
    LinkEffects effects;
    {
        std::lock_guard lk(mu);
        if (opened)
            link.device_settled(now_ns());
        else
            link.device_open_failed();
        effects = link.take_effects();
    }
    carry_out(effects);
}

HostSerial::HostSerial(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HostSerial> HostSerial::open(const std::string& path, const HostSerialOptions& options,
                                             SerialFrontEnd& uart, std::unique_ptr<SerialDevice> device,
                                             std::string* error)
{
    if (!device->open(path, error))
        return nullptr;
    const bool pseudo_terminal = device->is_pseudo_terminal();
    auto impl = std::make_unique<Impl>(options.pace_pseudo_terminal || !pseudo_terminal);
    impl->path = path;
    impl->uart = &uart;
    impl->device = std::move(device);
    if (!options.trace_path.empty() && !impl->trace.open(options.trace_path, path, error)) {
        impl->device->close();
        return nullptr;
    }
    if (pseudo_terminal)
        impl->trace.note(impl->link.paced() ? "a pseudo-terminal, paced as a real line"
                                            : "a pseudo-terminal, not paced: bytes go across as fast as it takes them");
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return std::unique_ptr<HostSerial>(new HostSerial(std::move(impl)));
}

HostSerial::Presence HostSerial::presence() const
{
    return {impl_->gone.load(), impl_->losses.load()};
}

HostSerial::~HostSerial()
{
    close();
    if (impl_->wake_fd >= 0)
        ::close(impl_->wake_fd);
}

bool HostSerial::paced() const
{
    return impl_->link.paced();
}

void HostSerial::start()
{
    Impl& s = *impl_;
    HandledSignalsBlocked signals_off;
    s.io = std::thread([&s] {
        prctl(PR_SET_TIMERSLACK, kIoTimerSlackNs);
        prctl(PR_SET_NAME, "fw-com1-io");  // as benchmarks and ps see it
        s.run();
    });
}

void HostSerial::close()
{
    Impl& s = *impl_;
    if (!s.io.joinable() && !s.device->is_open())
        return;
    if (s.io.joinable()) {
        // Let what the program sent last reach the device, within a bound (a byte sent while
        // the line was busy may not have woken the I/O thread).
        s.wake_io();
        {
            std::unique_lock lk(s.mu);
            s.link.drain_begins();
            s.drained_cv.wait_until(lk, Clock::now() + std::chrono::nanoseconds(SerialLink::kDrainBoundNs),
                                    [&] { return s.link.drained(); });
            s.link.drain_ends();
        }
        s.wake_io();
        s.io.join();
    }
    std::lock_guard lk(s.device_mu);
    LinkEffects last_notes;
    {
        std::lock_guard q(s.mu);
        s.link.line_closes(s.device->is_open());
        last_notes = s.link.take_effects();
    }
    s.note(last_notes);
    if (s.device->is_open()) {
        // ... and the line, within a bound, before the settings change under it.
        const size_t pending = s.device->output_pending();
        int64_t until, look_ns;
        {
            std::lock_guard q(s.mu);
            until = s.link.output_drain_until(now_ns(), pending);
            look_ns = s.link.output_drain_look_ns();
        }
        while (s.device->output_pending() > 0 && now_ns() < until)
            std::this_thread::sleep_for(std::chrono::nanoseconds(look_ns));
        s.device->close();
    }
    s.trace.close();
}

void HostSerial::set_line(const LineSettings& line)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.device_mu);
    {
        std::lock_guard q(s.mu);
        s.link.line_is(line);
    }
    if (s.device->is_open())
        s.apply_line_locked(line);
    s.trace_settings_locked();
}

std::optional<ModemLines> HostSerial::modem_lines()
{
    Impl& s = *impl_;
    std::lock_guard lk(s.device_mu);
    if (!s.device->is_open())
        return std::nullopt;
    const auto lines = s.device->modem_lines();
    if (lines) {
        std::lock_guard q(s.mu);
        s.link.modem_lines_are(*lines);
    }
    return lines;
}

void HostSerial::set_modem(ModemLines lines)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.device_mu);
    {
        std::lock_guard q(s.mu);
        s.link.modem_lines_are(lines);
    }
    if (s.device->is_open())
        s.device->set_modem_lines(lines);
    s.trace_settings_locked();
}

bool HostSerial::write(uint8_t byte)
{
    Impl& s = *impl_;
    // Only a paced line needs the time for a byte: the unpaced byte path reads no clock.
    const int64_t now = s.link.paced() ? now_ns() : 0;
    SerialLink::ByteTaken taken;
    {
        std::lock_guard lk(s.mu);
        taken = s.link.byte_sent(byte, now);
    }
    if (taken.wake_io)
        s.wake_io();
    return taken.more;
}

SerialBackend::Time HostSerial::transmitter_free_at()
{
    Impl& s = *impl_;
    const int64_t now = now_ns();
    std::lock_guard lk(s.mu);
    return from_ns(s.link.transmitter_free_at(now));
}

bool HostSerial::transmitter_can_take()
{
    Impl& s = *impl_;
    const int64_t now = now_ns();
    std::lock_guard lk(s.mu);
    return s.link.transmitter_can_take(now);
}

void HostSerial::call_when_free()
{
    impl_->step_and_wake(&SerialLink::uart_waits_for_free);
}

void HostSerial::receiver_free()
{
    impl_->step_and_wake(&SerialLink::receiver_free);
}

void HostSerial::sender_pauses()
{
    Impl& s = *impl_;
    SerialLink::SenderBatch batch;
    {
        std::lock_guard lk(s.mu);
        batch = s.link.sender_pauses();
    }
    if (batch.wake_io)
        s.wake_io();
    if (batch.bytes.empty())
        return;

    ssize_t written = 0;
    int error = 0;
    {
        // The I/O thread neither closes nor reopens the device meanwhile.
        std::lock_guard device_lk(s.device_mu);
        if (s.device->is_open()) {
            written = ::write(s.device->fd(), batch.bytes.data(), batch.bytes.size());
            error = errno;
        }
    }
    if (written > 0)
        s.trace.bytes(ComTrace::Direction::tx, batch.bytes.data(), static_cast<size_t>(written));

    SerialLink::SenderWrote answer;
    {
        std::lock_guard lk(s.mu);
        answer = s.link.sender_wrote(written, error);
    }
    if (answer.drained)
        s.drained_cv.notify_all();
    if (answer.wake_io)
        s.wake_io();
}
