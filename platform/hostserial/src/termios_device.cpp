// The kernel's own termios interface (struct termios2, TCGETS2/TCSETS2 with BOTHER, so that any
// rate can be set). Its headers clash with the C library's <termios.h> and <sys/ioctl.h>, so this
// file includes neither and declares ioctl itself.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/restore.h"
#include "platform/serial_device.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

constexpr int kModemDtr = 0x002;  // TIOCM_DTR
constexpr int kModemRts = 0x004;  // TIOCM_RTS

// What the restore on the way out needs, in plain static storage so that a signal handler may
// use it: the open device and its settings as they were found.
std::atomic<int> g_restore_fd{-1};
struct termios2 g_saved_settings;

// Settings back, and the device no longer held against other openers. The modem lines are not
// touched: a bench may wire DTR or RTS to the unit's reset.
void restore_serial_device()
{
    const int fd = g_restore_fd.load();
    if (fd < 0)
        return;
    ioctl(fd, TCSETS2, &g_saved_settings);
    ioctl(fd, TIOCNXCL);
}

tcflag_t size_flag(int data_bits)
{
    switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

int data_bits_of(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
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

uint64_t pseudo_terminal_number(int stat_result, const struct stat& st)
{
    // The pseudo-terminal slaves' majors.
    const bool slave = stat_result == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    return slave ? static_cast<uint64_t>(st.st_rdev) : 0;
}

class TermiosDevice final : public SerialDevice {
public:
    ~TermiosDevice() override { close(); }

    bool open(const std::string& path, std::string* error) override
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open COM1 device " + path + ": " +
                     (errno == EBUSY ? "it is in use by another program" : std::strerror(errno));
            return false;
        }
        // Held against a second writer or a modem manager: the lock for programs that look for it,
        // the exclusive mode for every later open (it does not bind a privileged opener).
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *error = "cannot open COM1 device " + path + ": " +
                     (errno == EWOULDBLOCK ? "it is in use by another program" : std::strerror(errno));
            ::close(fd);
            return false;
        }
        struct termios2 found;
        if (ioctl(fd, TCGETS2, &found) != 0) {
            *error = "cannot use COM1 device " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        ioctl(fd, TIOCEXCL);
        pseudo_terminal_ = pseudo_terminal_open_as(fd) != 0;

        // Saved before anything is changed, and put back on every way out from here on.
        g_saved_settings = found;
        g_restore_fd.store(fd);
        static std::once_flag once;
        std::call_once(once, [] { restore_register(restore_serial_device); });

        // Raw at once, at the rate the device has, so nothing is echoed or held back as a line
        // until the UART is programmed.
        struct termios2 raw = found;
        make_raw(raw);
        ioctl(fd, TCSETS2, &raw);
        fd_ = fd;
        return true;
    }

    void close() override
    {
        if (fd_ < 0)
            return;
        restore_serial_device();
        g_restore_fd.store(-1);
        ::close(fd_);
        fd_ = -1;
    }

    bool is_open() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    bool is_pseudo_terminal() const override { return pseudo_terminal_; }

    bool set_line(const LineSettings& line, DeviceLine* got, std::string* error) override
    {
        struct termios2 t;
        if (ioctl(fd_, TCGETS2, &t) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        make_raw(t);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= size_flag(line.data_bits);
        switch (line.parity) {
        case 'O': t.c_cflag |= PARENB | PARODD; break;
        case 'E': t.c_cflag |= PARENB; break;
        case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 'S': t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
        // One and a half stop bits (five data bits) is what the driver makes of CSTOPB with CS5.
        if (line.stop_half_bits > 2)
            t.c_cflag |= CSTOPB;
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = line.bits_per_second();
        if (ioctl(fd_, TCSETS2, &t) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        // Read back: a device may round the rate to what its clock can make, and a
        // pseudo-terminal forces 8 data bits without parity.
        struct termios2 now;
        if (ioctl(fd_, TCGETS2, &now) != 0)
            now = t;
        got->bits_per_second = now.c_ospeed;
        got->data_bits = data_bits_of(now.c_cflag);
        got->parity = now.c_cflag & PARENB;
        return true;
    }

    std::optional<ModemLines> modem_lines() override
    {
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) != 0)
            return std::nullopt;
        return ModemLines{(lines & kModemDtr) != 0, (lines & kModemRts) != 0};
    }

    void set_modem_lines(ModemLines wanted) override
    {
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) != 0)
            return;  // a pseudo-terminal: no modem lines to set
        lines = (lines & ~(kModemDtr | kModemRts)) | (wanted.dtr ? kModemDtr : 0) | (wanted.rts ? kModemRts : 0);
        ioctl(fd_, TIOCMSET, &lines);
    }

    size_t output_pending() override
    {
        int n = 0;
        return ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }

private:
    int fd_ = -1;
    bool pseudo_terminal_ = false;
};

}  // namespace

uint64_t pseudo_terminal_at(const std::string& path)
{
    struct stat st;
    const int r = ::stat(path.c_str(), &st);
    return pseudo_terminal_number(r, st);
}

uint64_t pseudo_terminal_open_as(int fd)
{
    struct stat st;
    const int r = ::fstat(fd, &st);
    return pseudo_terminal_number(r, st);
}

std::unique_ptr<SerialDevice> make_termios_device()
{
    return std::make_unique<TermiosDevice>();
}
