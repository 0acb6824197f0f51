// The kernel's own termios interface (struct termios2, TCGETS2/TCSETS2 with BOTHER). Its headers
// clash with the C library's <termios.h> and <sys/ioctl.h>, so this file includes neither and
// declares ioctl itself.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/com_trace.h"
#include "platform/line_pacer.h"
#include "platform/restore.h"
#include "platform/serial_host.h"
#include "platform/transmit_queue.h"
#include "platform/uart8250.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

constexpr int kModemDtr = 0x002;   // TIOCM_DTR
constexpr int kModemRts = 0x004;   // TIOCM_RTS
constexpr size_t kRxChunk = 256;
constexpr auto kDrainBound = std::chrono::seconds(2);
// A real line sends whether or not anybody listens. A device that takes nothing for this long
// (a pseudo-terminal whose far end stays open but does not read) is treated as such a line:
// what it will not take is dropped, and the transmitter goes on.
constexpr auto kStallBound = std::chrono::seconds(2);
constexpr int kHangupRetryMs = 50;
constexpr size_t kGatherEnough = 16384;                     // bytes worth one write at once
constexpr auto kGatherBound = std::chrono::microseconds(200);  // the longest a byte waits for more
// How often the gathering writer looks at the queue: looking pulls the producer's counter over
// to the writer's processor, which slows a producer that touches it on every byte.
constexpr auto kGatherStep = std::chrono::microseconds(20);
constexpr unsigned long kWriterTimerSlackNs = 1000;  // so that a step is 20 us, not the default 70

// What the restore on the way out needs, in plain static storage so that a signal handler may
// use it: the open device and its settings as they were found.
std::atomic<int> g_restore_fd{-1};
struct termios2 g_saved_settings;
int g_saved_modem = 0;
std::atomic<bool> g_saved_modem_valid{false};

void restore_serial_device()
{
    const int fd = g_restore_fd.load();
    if (fd < 0)
        return;
    ioctl(fd, TCSETS2, &g_saved_settings);
    if (g_saved_modem_valid.load())
        ioctl(fd, TIOCMSET, &g_saved_modem);
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pseudo-terminal has no line: what is written goes across at once, so it is not paced.
bool is_pseudo_terminal(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;  // the pseudo-terminal slaves' device numbers
}

void register_restore_once()
{
    static std::once_flag once;
    std::call_once(once, [] { restore_register(restore_serial_device); });
}

tcflag_t size_flag(int data_bits)
{
    switch (data_bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

int data_bits_of(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

void make_raw(struct termios2& t)
{
    t.c_iflag = 0;  // no parity check, no stripping, no translation, no flow control
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

struct HostSerial::Impl {
    std::string device;
    Uart8250* uart = nullptr;
    int fd = -1;
    int stop_fd = -1;  // eventfd: wakes the threads out of poll
    ComTrace trace;

    std::mutex line_mu;  // settings and modem lines, set from the UART's callers
    bool modem_supported = true;
    bool line_set = false;
    LineSettings line;
    bool dtr = false, rts = false;

    // Transmit queue: the UART (under its lock, or on its lock-free path) puts bytes in, the
    // writer thread takes them out.
    TransmitQueue txq;
    alignas(64) std::atomic<bool> tx_full_reported{false};
    bool paced = false;                // a real line: the transmitter keeps to its pace
    LinePacer pacer;

    // The device refuses writes (hung up): the queue takes no more bytes, and those sent are
    // dropped.
    void mark_dead() { txq.set_accepting(false); }
    bool dead() const { return !txq.accepting(); }

    // Whether the transmitter, reported full, can take a byte again: room in the queue, and on a
    // real line the line has caught up.
    bool transmitter_can_take() const
    {
        return txq.queued() + 1 < TransmitQueue::kCapacity && (!paced || pacer.has_room(now_ns()));
    }

    // Tells the UART that its transmitter is ready again, once, when it was reported full.
    void release_transmitter()
    {
        if (tx_full_reported.load() && transmitter_can_take() && tx_full_reported.exchange(false))
            uart->transmitter_ready();
    }

    std::mutex rx_mu;
    std::condition_variable rx_cv;
    bool rx_free = true;

    std::atomic<bool> stopping{false};
    std::thread reader, writer;

    void trace_settings_locked()
    {
        if (line_set)
            trace.settings(line.describe(), dtr, rts);
    }

    // Waits until fd is ready for `events` or the backend stops; false when stopping.
    bool wait_for(short events, int timeout_ms)
    {
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int r = ::poll(p, 2, timeout_ms);
        if (stopping.load())
            return false;
        return r > 0 && (p[0].revents & (events | POLLERR | POLLHUP));
    }

    void sleep_ms(int ms)
    {
        pollfd p = {stop_fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    }

    void run_reader()
    {
        uint8_t chunk[kRxChunk];
        while (!stopping.load()) {
            if (!wait_for(POLLIN, -1))
                continue;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                // Hung up (the far end of a pseudo-terminal closed): nothing to read now.
                sleep_ms(kHangupRetryMs);
                continue;
            }
            trace.bytes(ComTrace::Direction::rx, chunk, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n && !stopping.load(); ++i)
                deliver(chunk[i]);
        }
    }

    // Hands one byte to the UART, waiting while its receive buffer is full.
    void deliver(uint8_t byte)
    {
        for (;;) {
            {
                std::lock_guard lk(rx_mu);
                rx_free = false;
            }
            if (uart->receive(byte))
                return;
            std::unique_lock lk(rx_mu);
            rx_cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return rx_free || stopping.load(); });
            if (stopping.load())
                return;
        }
    }

    // Waits until bytes are queued; false when stopping with nothing left to send.
    bool wait_for_bytes()
    {
        for (;;) {
            release_transmitter();
            if (txq.queued() > 0)
                return true;
            if (stopping.load())
                return false;
            // The queue wakes the writer when bytes come; the bound is only a look now and then.
            // A transmitter reported full is released once the line has caught up; the
            // report itself wakes the writer too.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            const bool line_wait = paced && tx_full_reported.load();
            if (line_wait)
                until = std::min(until, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(pacer.room_at())));
            txq.sleep_until(until, [&] {
                return stopping.load() || (paced && tx_full_reported.load() != line_wait) ||
                       (line_wait && transmitter_can_take());
            });
        }
    }

    // While bytes keep coming, gathers them for a moment, so that a stream sent byte by byte
    // reaches the device in few large writes; a lone frame goes out after a few microseconds.
    void gather()
    {
        const auto until = std::chrono::steady_clock::now() + kGatherBound;
        size_t seen = txq.queued();
        while (seen < kGatherEnough && !stopping.load()) {
            std::this_thread::sleep_for(kGatherStep);
            const size_t now = txq.queued();
            if (now == seen || std::chrono::steady_clock::now() > until)
                break;
            seen = now;
        }
    }

    void run_writer()
    {
        for (;;) {
            if (!wait_for_bytes())
                break;
            gather();
            const uint8_t* data = nullptr;
            const size_t n = txq.front(&data);
            size_t written = 0;
            const SendResult result = dead() ? SendResult::failed : send_all(data, n, &written);
            if (written > 0) {
                trace_stall_end("the device takes bytes again");
                trace.bytes(ComTrace::Direction::tx, data, written);
            }
            if (result == SendResult::dropped)
                trace_dropped(n - written);
            else if (result == SendResult::failed && !stopping.load())
                mark_dead();
            txq.pop(n);
            release_transmitter();
            if (txq.queued() == 0)
                txq.notify_drained();  // for the drain at close
            if (stopping.load() && dead())
                break;
        }
    }

    enum class SendResult { sent, dropped, failed };

    // Writes the piece whole, waiting while the device is full. A device that has taken nothing
    // for kStallBound is stalled: the rest of this piece, and every later piece it does not take
    // at once, is dropped, until it takes bytes again.
    SendResult send_all(const uint8_t* data, size_t n, size_t* written)
    {
        auto last_progress = std::chrono::steady_clock::now();
        while (*written < n) {
            const ssize_t w = ::write(fd, data + *written, n - *written);
            if (w > 0) {
                *written += static_cast<size_t>(w);
                stalled = false;
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN) {
                if (stalled || std::chrono::steady_clock::now() - last_progress >= kStallBound) {
                    stalled = true;
                    return SendResult::dropped;
                }
                if (!wait_for(POLLOUT, 100) && stopping.load())
                    return SendResult::failed;
                continue;
            }
            return SendResult::failed;  // EIO and the like: the line is gone
        }
        return SendResult::sent;
    }

    // Says once per stall that bytes are being dropped, and how many when it ends or the line
    // closes.
    void trace_dropped(size_t n)
    {
        if (dropped_in_stall == 0)
            trace.note("the device takes no bytes: what it will not take is dropped, as on a line nobody reads");
        dropped_in_stall += n;
    }
    void trace_stall_end(const char* how)
    {
        if (dropped_in_stall > 0) {
            trace.note(std::string(how) + "; " + std::to_string(dropped_in_stall) + " bytes were dropped");
            dropped_in_stall = 0;
        }
    }

    bool stalled = false;          // writer thread only
    size_t dropped_in_stall = 0;   // writer thread only
};

HostSerial::HostSerial(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HostSerial> HostSerial::open(const std::string& device, const std::string& trace_path,
                                             Uart8250& uart, std::string* error)
{
    auto impl = std::make_unique<Impl>();
    impl->device = device;
    impl->uart = &uart;
    impl->fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (impl->fd < 0) {
        *error = "cannot open COM1 device " + device + ": " + std::strerror(errno);
        return nullptr;
    }
    // Held against a second writer on the same device.
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot open COM1 device " + device + ": " +
                 (errno == EWOULDBLOCK ? "it is in use by another program" : std::strerror(errno));
        ::close(impl->fd);
        return nullptr;
    }
    struct termios2 found;
    if (ioctl(impl->fd, TCGETS2, &found) != 0) {
        *error = "cannot use COM1 device " + device + ": " + std::strerror(errno);
        ::close(impl->fd);
        return nullptr;
    }
    int modem = 0;
    const bool modem_ok = ioctl(impl->fd, TIOCMGET, &modem) == 0;
    impl->modem_supported = modem_ok;
    impl->paced = !is_pseudo_terminal(impl->fd);

    // Saved before anything is changed, and put back on every way out from here on.
    g_saved_settings = found;
    g_saved_modem = modem;
    g_saved_modem_valid.store(modem_ok);
    g_restore_fd.store(impl->fd);
    register_restore_once();

    if (!trace_path.empty() && !impl->trace.open(trace_path, device, error)) {
        restore_serial_device();
        g_restore_fd.store(-1);
        ::close(impl->fd);
        return nullptr;
    }

    // Raw at once, at the rate the device has, so nothing is echoed or held back as a line
    // until the UART is programmed.
    struct termios2 raw = found;
    make_raw(raw);
    ioctl(impl->fd, TCSETS2, &raw);

    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return std::unique_ptr<HostSerial>(new HostSerial(std::move(impl)));
}

HostSerial::~HostSerial()
{
    close();
}

void HostSerial::start()
{
    Impl& s = *impl_;
    s.reader = std::thread([&s] { s.run_reader(); });
    s.writer = std::thread([&s] {
        prctl(PR_SET_TIMERSLACK, kWriterTimerSlackNs);
        s.run_writer();
    });
}

void HostSerial::close()
{
    Impl& s = *impl_;
    if (s.fd < 0)
        return;
    // Let what the program sent last reach the line, within a bound.
    s.txq.wait_until_drained(std::chrono::steady_clock::now() + kDrainBound,
                             [&] { return s.dead() || !s.writer.joinable(); });
    s.stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(s.stop_fd, &one, sizeof one);
    s.mark_dead();
    s.txq.wake_consumer();
    s.rx_cv.notify_all();
    if (s.reader.joinable())
        s.reader.join();
    if (s.writer.joinable())
        s.writer.join();
    s.trace_stall_end("the line closes");

    restore_serial_device();
    g_restore_fd.store(-1);
    ::close(s.fd);
    ::close(s.stop_fd);
    s.fd = -1;
    s.stop_fd = -1;
    s.trace.close();
}

void HostSerial::set_line(const LineSettings& line)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.line_mu);
    struct termios2 t;
    if (ioctl(s.fd, TCGETS2, &t) == 0) {
        make_raw(t);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= size_flag(line.data_bits);
        switch (line.parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        case 'M':
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
        }
        // One and a half stop bits (five data bits) is what the driver makes of CSTOPB with CS5.
        if (line.stop_half_bits > 2)
            t.c_cflag |= CSTOPB;
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = line.bits_per_second();
        if (ioctl(s.fd, TCSETS2, &t) != 0) {
            s.trace.note("the device refused " + line.describe() + ": " + std::strerror(errno));
        } else {
            // A pseudo-terminal keeps the rate and the stop bits but forces 8 data bits without
            // parity: the trace says so, so that a parity mismatch is not looked for on the line.
            struct termios2 got;
            const tcflag_t asked = t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR);
            if (ioctl(s.fd, TCGETS2, &got) == 0 && (got.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR)) != asked)
                s.trace.note("the device keeps " + std::to_string(data_bits_of(got.c_cflag)) + " data bits and " +
                             ((got.c_cflag & PARENB) ? "parity" : "no parity"));
        }
    }
    s.pacer.set_line(line);
    s.line = line;
    s.line_set = true;
    s.trace_settings_locked();
}

void HostSerial::set_modem(bool dtr, bool rts)
{
    Impl& s = *impl_;
    std::lock_guard lk(s.line_mu);
    if (s.modem_supported) {
        int lines = 0;
        if (ioctl(s.fd, TIOCMGET, &lines) == 0) {
            lines = (lines & ~(kModemDtr | kModemRts)) | (dtr ? kModemDtr : 0) | (rts ? kModemRts : 0);
            ioctl(s.fd, TIOCMSET, &lines);
        } else {
            s.modem_supported = false;  // a pseudo-terminal: no modem lines to set
        }
    }
    s.dtr = dtr;
    s.rts = rts;
    s.trace_settings_locked();
}

bool HostSerial::write(uint8_t byte)
{
    Impl& s = *impl_;
    if (s.dead())
        return true;  // the device is gone: the byte is dropped as a disconnected line drops it
    const int64_t now = s.paced ? now_ns() : 0;
    if (s.txq.push(byte) && s.paced)
        s.pacer.take(now);
    const bool full = s.txq.queued() + 1 >= TransmitQueue::kCapacity || (s.paced && !s.pacer.has_room(now));
    if (!full)
        return true;
    s.tx_full_reported = true;
    s.txq.wake_consumer();  // so that the writer times the release
    // The writer may have made room meanwhile without seeing the report.
    return s.transmitter_can_take() && s.tx_full_reported.exchange(false);
}

bool HostSerial::write_if_room(uint8_t byte)
{
    // Only a paced line comes here: an unpaced one has the UART use the queue directly.
    Impl& s = *impl_;
    const int64_t now = now_ns();
    // Taken here only when the transmitter can take another byte after this one.
    if (!s.pacer.has_room_for_two(now) || !s.txq.push_leaving_room(byte))
        return false;
    s.pacer.take(now);
    return true;
}

TransmitQueue* HostSerial::direct_queue()
{
    return impl_->paced ? nullptr : &impl_->txq;
}

void HostSerial::receiver_free()
{
    Impl& s = *impl_;
    {
        std::lock_guard lk(s.rx_mu);
        s.rx_free = true;
    }
    s.rx_cv.notify_all();
}
