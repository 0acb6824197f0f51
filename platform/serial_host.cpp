// The kernel's own termios interface (struct termios2, TCGETS2/TCSETS2 with BOTHER). Its headers
// clash with the C library's <termios.h> and <sys/ioctl.h>, so this file includes neither and
// declares ioctl itself.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include "platform/restore.h"
#include "platform/serial_host.h"
#include "platform/uart8250.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

constexpr int kModemDtr = 0x002;   // TIOCM_DTR
constexpr int kModemRts = 0x004;   // TIOCM_RTS
constexpr size_t kTxQueue = 4096;  // bytes the host side holds before the transmitter waits
constexpr size_t kRxChunk = 256;
constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr int kHangupRetryMs = 50;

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

    std::mutex tx_mu;
    std::condition_variable tx_cv;
    uint8_t tx_ring[kTxQueue];
    size_t tx_head = 0, tx_count = 0;
    bool tx_full_reported = false;
    bool tx_writer_waiting = false;
    bool tx_dead = false;      // the device refuses writes (hung up): bytes are dropped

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

    void run_writer()
    {
        std::unique_lock lk(tx_mu);
        for (;;) {
            tx_writer_waiting = true;
            tx_cv.wait(lk, [&] { return tx_count > 0 || stopping.load(); });
            tx_writer_waiting = false;
            if (tx_count == 0)
                break;  // stopping, and everything was sent
            // The bytes in flight stay counted, so the UART's side only ever adds behind them.
            const size_t n = std::min(tx_count, kTxQueue - tx_head);
            const uint8_t* data = tx_ring + tx_head;
            const bool dead = tx_dead;
            lk.unlock();
            const bool sent = !dead && send_all(data, n);
            if (sent)
                trace.bytes(ComTrace::Direction::tx, data, n);
            lk.lock();
            if (!sent && !stopping.load())
                tx_dead = true;
            tx_head = (tx_head + n) % kTxQueue;
            tx_count -= n;
            const bool notify = tx_full_reported;
            tx_full_reported = false;
            tx_cv.notify_all();
            if (notify) {
                lk.unlock();
                uart->transmitter_ready();
                lk.lock();
            }
            if (stopping.load() && tx_dead)
                break;
        }
    }

    bool send_all(const uint8_t* data, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w > 0) {
                data += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN) {
                if (!wait_for(POLLOUT, 100) && stopping.load())
                    return false;
                continue;
            }
            return false;  // EIO and the like: the line is gone
        }
        return true;
    }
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
    struct termios2 found;
    if (ioctl(impl->fd, TCGETS2, &found) != 0) {
        *error = "cannot use COM1 device " + device + ": " + std::strerror(errno);
        ::close(impl->fd);
        return nullptr;
    }
    int modem = 0;
    const bool modem_ok = ioctl(impl->fd, TIOCMGET, &modem) == 0;
    impl->modem_supported = modem_ok;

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
    s.writer = std::thread([&s] { s.run_writer(); });
}

void HostSerial::close()
{
    Impl& s = *impl_;
    if (s.fd < 0)
        return;
    {
        // Let what the program sent last reach the line, within a bound.
        std::unique_lock lk(s.tx_mu);
        s.tx_cv.wait_for(lk, kDrainBound, [&] { return s.tx_count == 0 || s.tx_dead || !s.writer.joinable(); });
    }
    s.stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(s.stop_fd, &one, sizeof one);
    {
        std::lock_guard lk(s.tx_mu);
        s.tx_dead = true;
    }
    s.tx_cv.notify_all();
    s.rx_cv.notify_all();
    if (s.reader.joinable())
        s.reader.join();
    if (s.writer.joinable())
        s.writer.join();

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
        if (ioctl(s.fd, TCSETS2, &t) != 0)
            s.trace.note("the device refused " + line.describe() + ": " + std::strerror(errno));
    }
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
    std::lock_guard lk(s.tx_mu);
    if (s.tx_dead) {
        // The device is gone: the byte is dropped as a disconnected line would drop it.
        return true;
    }
    if (s.tx_count < kTxQueue) {
        s.tx_ring[(s.tx_head + s.tx_count) % kTxQueue] = byte;
        ++s.tx_count;
    }
    if (s.tx_writer_waiting)
        s.tx_cv.notify_all();
    if (s.tx_count == kTxQueue) {
        s.tx_full_reported = true;
        return false;
    }
    return true;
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
