#include "platform/serial_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/restore.h"
#include "platform/spin_lock.h"

#include "com_trace.h"
#include "line_pacer.h"
#include "transmit_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRxChunk = 256;
constexpr auto kDrainBound = std::chrono::seconds(2);
// A real line sends whether or not anybody listens. A device that takes nothing for this long
// (a pseudo-terminal whose far end stays open but does not read) is treated as such a line:
// what it will not take is dropped, and the transmitter goes on.
constexpr auto kStallBound = std::chrono::seconds(2);
constexpr int kStallLookMs = 100;
constexpr auto kReopenEvery = std::chrono::milliseconds(100);
// A transmitter busy because the queue is full looks again this often (the I/O thread also says
// so as soon as it has made room).
constexpr auto kFullQueueLook = std::chrono::milliseconds(1);
// While bytes keep coming on an unpaced device, the I/O thread gathers them for a moment, so that
// a stream sent byte by byte reaches the device in few large writes; a lone frame goes out after
// a few microseconds.
constexpr auto kGatherBound = std::chrono::microseconds(200);
constexpr auto kGatherStep = std::chrono::microseconds(20);
constexpr unsigned long kIoTimerSlackNs = 1000;  // so that a gathering step is 20 us, not 70
// How long after a paced line would have run dry the I/O thread looks for bytes that a sender
// queued while the line was busy and has not written itself (it always does when it pauses).
constexpr int64_t kOwedLookNs = 5000000;

int64_t to_ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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
    std::string path;
    SerialFrontEnd* uart = nullptr;
    std::unique_ptr<SerialDevice> device;
    ComTrace trace;
    bool paced = false;
    int wake_fd = -1;  // eventfd: wakes the I/O thread out of poll
    std::thread io;

    // The line and the modem lines as the program set them last, and the device's control;
    // the device itself is reopened by the I/O thread under this lock.
    std::mutex device_mu;
    bool line_set = false;
    LineSettings line;
    ModemLines modem;
    bool modem_known = false;

    // What the UART's callers and the I/O thread share.
    SpinLock mu;  // held for a few instructions, by the sender on every byte
    std::condition_variable_any drained_cv;
    TransmitQueue queue;
    LinePacer pacer;
    size_t in_flight = 0;      // bytes taken from the queue and not yet written
    bool io_sleeping = false;  // the I/O thread waits with nothing to send: the next byte wakes it
    // On a paced line a byte sent while the line is still busy does not wake the I/O thread: the
    // sender writes it itself when it pauses (sender_pauses), or the I/O thread comes for it once
    // the line would have run dry.
    bool wake_owed = false;
    bool sender_writing = false;       // the sender writes what it took; the I/O thread waits
    std::vector<uint8_t> sender_tx;    // what it took
    std::vector<uint8_t> handed_back;  // what the device did not take from it, for the I/O thread
    bool rx_waiting = false;           // the I/O thread waits for the UART to take a received byte
    bool busy = false;                 // the transmitter was reported busy
    bool free_wanted = false;          // ... and the UART wants to hear when it is free
    bool lost = false;                 // the device is gone: what is sent is dropped
    size_t dropped_while_lost = 0;
    bool stopping = false;
    int drain_waiters = 0;

    // The I/O thread's own.
    size_t dropped_in_stall = 0;
    // A lost pseudo-terminal never comes back: the kernel gives its number to the next pair
    // opened, by whichever program. Its number, so that a stranger's device is not taken for it.
    uint64_t lost_pseudo_terminal = 0;
    Clock::time_point lost_since;
    Clock::time_point next_reopen;

    void wake_io()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_fd, &one, sizeof one);
    }

    bool can_take_locked(int64_t now) const { return queue.room() > 0 && (!paced || now >= pacer.resume_at()); }

    void trace_settings_locked()
    {
        if (line_set)
            trace.settings(line.describe(), modem.dtr, modem.rts);
    }

    // With device_mu held and the device open: the line as the program set it.
    void apply_line_locked()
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
        pacer.set_line(line, rate);
    }

    // I/O thread.
    void run();
    bool send_some(std::vector<uint8_t>& tx, size_t& tx_off, size_t tx_len, Clock::time_point& chunk_start,
                   bool* want_pollout);
    void device_lost(const std::string& reason);
    void try_reopen();
    void gather();
};

void HostSerial::Impl::run()
{
    uint8_t rx[kRxChunk];
    size_t rx_pos = 0, rx_len = 0;
    std::vector<uint8_t> tx;  // what the I/O thread writes; traded for the queue's buffer
    tx.reserve(TransmitQueue::kCapacity);
    size_t tx_off = 0;
    Clock::time_point chunk_start = Clock::now();
    bool gather_next = false;  // bytes came while this thread slept, or it has just written: a stream
                               // may be coming, so it gathers before it takes
    bool lost_here = false;

    for (;;) {
        // Received bytes go to the UART as it takes them; the rest wait here, and in the device.
        while (rx_pos < rx_len && uart->can_receive())
            uart->receive(rx[rx_pos++]);

        if (tx_off == tx.size() && gather_next && !paced && !lost_here)
            gather();
        gather_next = false;

        bool free_now = false;
        bool took = false;
        {
            std::lock_guard lk(mu);
            if (stopping)
                break;
            if (tx_off == tx.size() && !sender_writing) {
                tx_off = 0;
                if (!handed_back.empty()) {
                    tx.clear();
                    tx.swap(handed_back);
                    in_flight = tx.size();
                } else {
                    in_flight = queue.take_all(tx);
                }
                took = true;
            }
            if (busy && (free_wanted || !paced) && can_take_locked(to_ns(Clock::now()))) {
                busy = free_wanted = false;
                free_now = true;
            }
            if (tx.empty() && drain_waiters > 0)
                drained_cv.notify_all();
        }
        if (took)
            chunk_start = Clock::now();
        if (free_now)
            uart->transmitter_free();
        const size_t tx_len = tx.size();

        bool want_pollout = false;
        if (tx_off < tx_len) {
            if (lost_here) {
                std::lock_guard lk(mu);
                dropped_while_lost += tx_len - tx_off;
                tx_off = tx_len;
                in_flight = 0;
            } else if (!send_some(tx, tx_off, tx_len, chunk_start, &want_pollout)) {
                device_lost(std::strerror(errno));
                lost_here = true;
                rx_pos = rx_len = 0;
                tx_off = tx_len;
                continue;
            }
            if (!want_pollout && tx_off < tx_len)
                continue;  // the device took part: offer it the rest at once
            if (tx_off == tx_len) {
                gather_next = true;
                continue;
            }
        }

        // Sleep until the device or the UART has something.
        int64_t timeout_ns = -1;
        auto wake_within = [&timeout_ns](int64_t ns) {
            ns = std::max<int64_t>(ns, 0);
            timeout_ns = timeout_ns < 0 ? ns : std::min(timeout_ns, ns);
        };
        bool idle;
        {
            std::lock_guard lk(mu);
            const bool more = !queue.empty() || !handed_back.empty();
            if (tx_off == tx_len && more && !lost_here && !sender_writing)
                continue;  // bytes came meanwhile
            idle = tx_off == tx_len && !more;
            io_sleeping = idle || sender_writing;
            wake_owed = false;
            rx_waiting = rx_pos < rx_len;
            const int64_t now = to_ns(Clock::now());
            if (want_pollout && !lost_here)
                wake_within(int64_t{kStallLookMs} * 1000000);
            if (io_sleeping && paced && !lost_here && pacer.line_free_at() > now)
                wake_within(pacer.line_free_at() - now + kOwedLookNs);
            // A gone device takes bytes at the line's pace, as a line nobody listens to does: a
            // transmit-empty interrupt that waits is served at the pace, not at the next look
            // for the device.
            if (busy && free_wanted && paced)
                wake_within(pacer.resume_at() - now);
            if (lost_here)
                wake_within(to_ns(next_reopen) - now);
        }
        // The UART may have taken its byte before it could know that this thread waits for it.
        if (rx_pos < rx_len && uart->can_receive()) {
            std::lock_guard lk(mu);
            io_sleeping = rx_waiting = false;
            continue;
        }
        // The device is polled for input only when the UART has taken every received byte (a
        // hung-up device would otherwise report itself again and again).
        const bool poll_device = !lost_here && (rx_pos == rx_len || want_pollout);
        pollfd p[2] = {{poll_device ? device->fd() : -1,
                        static_cast<short>((rx_pos == rx_len ? POLLIN : 0) | (want_pollout ? POLLOUT : 0)), 0},
                       {wake_fd, POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                               static_cast<long>(timeout_ns % 1000000000)};
        ::ppoll(p, 2, timeout_ns < 0 ? nullptr : &timeout, nullptr);
        {
            std::lock_guard lk(mu);
            gather_next = idle && !queue.empty();
            io_sleeping = false;
            wake_owed = false;
            rx_waiting = false;
        }
        if (p[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
        }
        if (lost_here) {
            if (Clock::now() >= next_reopen) {
                try_reopen();
                std::lock_guard lk(mu);
                lost_here = lost;
            }
            continue;
        }
        if (rx_pos == rx_len && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            const ssize_t n = ::read(device->fd(), rx, sizeof rx);
            if (n > 0) {
                trace.bytes(ComTrace::Direction::rx, rx, static_cast<size_t>(n));
                rx_pos = 0;
                rx_len = static_cast<size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                device_lost(n == 0 ? "hung up" : std::strerror(errno));
                lost_here = true;
                rx_pos = rx_len = 0;
                tx_off = tx_len;
            }
        }
    }
    {
        std::lock_guard lk(mu);
        if (lost_here)
            dropped_while_lost += tx.size() - tx_off;
        in_flight = 0;
    }
}

// Writes what the device takes now. False when the device failed (errno says why).
bool HostSerial::Impl::send_some(std::vector<uint8_t>& tx, size_t& tx_off, size_t tx_len,
                                 Clock::time_point& chunk_start, bool* want_pollout)
{
    const ssize_t w = ::write(device->fd(), tx.data() + tx_off, tx_len - tx_off);
    if (w > 0) {
        if (dropped_in_stall > 0) {
            trace.note("the device takes bytes again; " + std::to_string(dropped_in_stall) + " bytes were dropped");
            dropped_in_stall = 0;
        }
        trace.bytes(ComTrace::Direction::tx, tx.data() + tx_off, static_cast<size_t>(w));
        tx_off += static_cast<size_t>(w);
        chunk_start = Clock::now();
        std::lock_guard lk(mu);
        in_flight = tx_len - tx_off;
        return true;
    }
    if (w < 0 && errno == EINTR)
        return true;
    if (w < 0 && errno == EAGAIN) {
        // Stalled: a device that has taken nothing of this piece for kStallBound, and every later
        // piece it does not take at once, until it takes bytes again.
        if (dropped_in_stall > 0 || Clock::now() - chunk_start >= kStallBound) {
            if (dropped_in_stall == 0)
                trace.note("the device takes no bytes: what it will not take is dropped, as on a line nobody reads");
            dropped_in_stall += tx_len - tx_off;
            tx_off = tx_len;
            std::lock_guard lk(mu);
            in_flight = 0;
            return true;
        }
        *want_pollout = true;
        return true;
    }
    return false;  // EIO and the like: the device is gone
}

void HostSerial::Impl::gather()
{
    size_t before;
    {
        std::lock_guard lk(mu);
        before = queue.queued();
    }
    // One short look tells a lone frame (nothing more came) from a stream; a stream is given the
    // rest of the bound in one sleep.
    std::this_thread::sleep_for(kGatherStep);
    {
        std::lock_guard lk(mu);
        if (queue.queued() == before || stopping)
            return;
    }
    std::this_thread::sleep_for(kGatherBound - kGatherStep);
}

void HostSerial::Impl::device_lost(const std::string& reason)
{
    {
        std::lock_guard lk(device_mu);
        lost_pseudo_terminal = pseudo_terminal_open_as(device->fd());
        device->close();
    }
    bool was_busy;
    {
        std::lock_guard lk(mu);
        lost = true;
        dropped_while_lost = queue.clear() + in_flight;
        in_flight = 0;
        handed_back.clear();
        was_busy = busy && !paced;
        if (was_busy)
            busy = false;
        if (drain_waiters > 0)
            drained_cv.notify_all();
    }
    if (was_busy)
        uart->transmitter_free();
    trace.note("the device is gone (" + reason + ") at " + wall_clock() + "; what is sent meanwhile is dropped");
    lost_since = Clock::now();
    next_reopen = lost_since + kReopenEvery;
}

void HostSerial::Impl::try_reopen()
{
    next_reopen = Clock::now() + kReopenEvery;
    if (lost_pseudo_terminal != 0 && pseudo_terminal_at(path) == lost_pseudo_terminal)
        return;  // the name still leads to the lost pseudo-terminal's number
    {
        std::lock_guard lk(device_mu);
        std::string error;
        if (!device->open(path, &error))
            return;
        if (line_set)
            apply_line_locked();
        if (modem_known) {
            const auto found = device->modem_lines();
            if (found && !(*found == modem))
                device->set_modem_lines(modem);
        }
    }
    size_t dropped;
    {
        std::lock_guard lk(mu);
        lost = false;
        dropped = dropped_while_lost;
        dropped_while_lost = 0;
    }
    char text[160];
    std::snprintf(text, sizeof text, "the device is back at %s after %.1f s; %zu bytes sent meanwhile were dropped",
                  wall_clock().c_str(), std::chrono::duration<double>(Clock::now() - lost_since).count(), dropped);
    trace.note(text);
}

HostSerial::HostSerial(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HostSerial> HostSerial::open(const std::string& path, const HostSerialOptions& options,
                                             SerialFrontEnd& uart, std::unique_ptr<SerialDevice> device,
                                             std::string* error)
{
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->uart = &uart;
    impl->device = std::move(device);
    if (!impl->device->open(path, error))
        return nullptr;
    if (!options.trace_path.empty() && !impl->trace.open(options.trace_path, path, error)) {
        impl->device->close();
        return nullptr;
    }
    const bool pseudo_terminal = impl->device->is_pseudo_terminal();
    impl->paced = options.pace_pseudo_terminal || !pseudo_terminal;
    if (pseudo_terminal)
        impl->trace.note(impl->paced ? "a pseudo-terminal, paced as a real line"
                                     : "a pseudo-terminal, not paced: bytes go across as fast as it takes them");
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->sender_tx.reserve(TransmitQueue::kCapacity);
    impl->handed_back.reserve(TransmitQueue::kCapacity);
    return std::unique_ptr<HostSerial>(new HostSerial(std::move(impl)));
}

HostSerial::~HostSerial()
{
    close();
    if (impl_->wake_fd >= 0)
        ::close(impl_->wake_fd);
}

bool HostSerial::paced() const
{
    return impl_->paced;
}

void HostSerial::start()
{
    Impl& s = *impl_;
    HandledSignalsBlocked signals_off;
    s.io = std::thread([&s] {
        prctl(PR_SET_TIMERSLACK, kIoTimerSlackNs);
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
            ++s.drain_waiters;
            s.drained_cv.wait_until(lk, Clock::now() + kDrainBound,
                                    [&] { return (s.queue.empty() && s.in_flight == 0) || s.lost; });
            --s.drain_waiters;
            s.stopping = true;
        }
        s.wake_io();
        s.io.join();
    }
    if (s.dropped_in_stall > 0)
        s.trace.note("the line closes; " + std::to_string(s.dropped_in_stall) + " bytes were dropped");
    s.dropped_in_stall = 0;
    std::lock_guard lk(s.device_mu);
    if (s.device->is_open()) {
        // ... and the line, within a bound, before the settings change under it.
        int64_t character_ns;
        {
            std::lock_guard q(s.mu);
            character_ns = std::max<int64_t>(s.pacer.character_ns(), 1000);
        }
        const auto deadline =
            Clock::now() + std::min<Clock::duration>(
                               kDrainBound, std::chrono::nanoseconds(static_cast<int64_t>(s.device->output_pending()) *
                                                                     character_ns * 2) +
                                                std::chrono::milliseconds(20));
        while (s.device->output_pending() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::nanoseconds(character_ns));
        s.device->close();
    } else {
        std::lock_guard q(s.mu);
        s.trace.note("the line closes while the device is gone; " + std::to_string(s.dropped_while_lost) +
                     " bytes were dropped");
    }
    s.trace.close();
}

void HostSerial::set_line(const LineSettings& line)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.device_mu);
    s.line = line;
    s.line_set = true;
    if (s.device->is_open())
        s.apply_line_locked();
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
        s.modem = *lines;
        s.modem_known = true;
    }
    return lines;
}

void HostSerial::set_modem(ModemLines lines)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.device_mu);
    s.modem = lines;
    s.modem_known = true;
    if (s.device->is_open())
        s.device->set_modem_lines(lines);
    s.trace_settings_locked();
}

bool HostSerial::write(uint8_t byte)
{
    Impl& s = *impl_;
    bool wake = false;
    bool more;
    {
        std::lock_guard lk(s.mu);
        if (s.lost) {
            ++s.dropped_while_lost;  // as on a line nobody listens to
        } else if (!s.stopping && s.queue.push(byte) && s.io_sleeping) {
            if (s.paced && s.pacer.line_free_at() > to_ns(Clock::now())) {
                s.wake_owed = true;
            } else {
                s.io_sleeping = false;
                wake = true;
            }
        }
        more = s.queue.room() > 0;
        if (s.paced) {
            // The character's time on the line passes whether or not the device is there.
            const int64_t now = to_ns(Clock::now());
            s.pacer.take(now);
            more = more && s.pacer.has_room(now);
        }
        if (!more)
            s.busy = true;
    }
    if (wake)
        s.wake_io();
    return more;
}

SerialBackend::Time HostSerial::transmitter_free_at()
{
    Impl& s = *impl_;
    std::lock_guard lk(s.mu);
    if (s.paced)
        return from_ns(s.pacer.resume_at());
    return Clock::now() + kFullQueueLook;
}

bool HostSerial::transmitter_can_take()
{
    Impl& s = *impl_;
    std::lock_guard lk(s.mu);
    if (!s.can_take_locked(to_ns(Clock::now())))
        return false;
    s.busy = s.free_wanted = false;
    return true;
}

void HostSerial::call_when_free()
{
    Impl& s = *impl_;
    bool wake;
    {
        std::lock_guard lk(s.mu);
        s.free_wanted = true;
        wake = s.io_sleeping;
    }
    if (wake)
        s.wake_io();
}

void HostSerial::receiver_free()
{
    Impl& s = *impl_;
    bool wake;
    {
        std::lock_guard lk(s.mu);
        wake = s.rx_waiting;
        s.rx_waiting = false;
    }
    if (wake)
        s.wake_io();
}

void HostSerial::sender_pauses()
{
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    if (!s.wake_owed)
        return;
    s.wake_owed = false;
    if (s.queue.empty())
        return;
    if (s.lost || s.stopping || s.in_flight > 0 || s.sender_writing || !s.handed_back.empty()) {
        // The I/O thread has bytes of its own to write first.
        if (s.io_sleeping) {
            s.io_sleeping = false;
            lk.unlock();
            s.wake_io();
        }
        return;
    }
    s.queue.take_all(s.sender_tx);
    const size_t n = s.sender_tx.size();
    s.in_flight = n;
    s.sender_writing = true;
    lk.unlock();

    size_t written = 0;
    {
        // The I/O thread neither closes nor reopens the device meanwhile.
        std::lock_guard device_lk(s.device_mu);
        if (s.device->is_open()) {
            const ssize_t w = ::write(s.device->fd(), s.sender_tx.data(), n);
            if (w > 0)
                written = static_cast<size_t>(w);
        }
    }
    if (written > 0)
        s.trace.bytes(ComTrace::Direction::tx, s.sender_tx.data(), written);

    bool wake;
    lk.lock();
    s.sender_writing = false;
    // What the device did not take now (a stall, a failure) the I/O thread writes, or judges.
    s.handed_back.assign(s.sender_tx.begin() + static_cast<std::ptrdiff_t>(written), s.sender_tx.end());
    s.in_flight = s.handed_back.size();
    wake = s.io_sleeping && (!s.handed_back.empty() || !s.queue.empty());
    if (wake)
        s.io_sleeping = false;
    if (s.handed_back.empty() && s.queue.empty() && s.drain_waiters > 0)
        s.drained_cv.notify_all();
    lk.unlock();
    if (wake)
        s.wake_io();
}
