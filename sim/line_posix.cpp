/*
 * Provides the two kinds of serial line on top of POSIX descriptors, with reading and writing
 * shared in a common base. Each kind opens its descriptor, sets the terminal modes through
 * configure_terminal and only then is handed to the caller. When a step of opening fails, the
 * factory function drops the half-open object and its destructor releases what was acquired, so
 * the open methods can return anywhere without cleaning up.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/line.h"

namespace fwsim {

namespace {

struct RateName {
    unsigned rate;
    speed_t code;
};
// The speed codes of <termios.h> need not equal the rates they stand for, hence the table. A rate
// missing here goes through set_custom_rate.
constexpr RateName kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Shared read and write of a non-blocking descriptor.
class DescriptorLine : public Line {
public:
    long read(std::uint8_t* buffer, std::size_t size) override
    {
        // The loop repeats only after an interrupting signal. The meaning of 0 changes on the way:
        // a system read of 0 is the end of the line and becomes -1, while "nothing waiting"
        // arrives as an error and becomes 0.
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n > 0)
                return n;
            if (n == 0)
                return -1;  // end of file: the device is gone
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return -1;
        }
    }
    long write(const std::uint8_t* bytes, std::size_t size) override
    {
        for (;;) {
            const ssize_t n = ::write(fd_, bytes, size);
            // A short write is returned as it is; the caller has to offer the rest again.
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return -1;
        }
    }
    int fd() const override { return fd_; }
    const std::string& peer_path() const override { return peer_path_; }

protected:
    int fd_ = -1;
    std::string peer_path_;
};

class PtyLine final : public DescriptorLine {
public:
    std::string open(const LineSettings& settings)
    {
        // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, through
        // which it could receive hang-up and interrupt signals.
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0)
            return system_error("cannot make a pseudo-terminal");
        // The other side cannot be opened before it has been unlocked, so this precedes the open
        // below.
        if (grantpt(fd_) != 0 || unlockpt(fd_) != 0)
            return system_error("cannot unlock the pseudo-terminal");
        char name[256];
        if (ptsname_r(fd_, name, sizeof name) != 0)
            return system_error("cannot name the pseudo-terminal");
        peer_path_ = name;
        // Without an open descriptor on this side, reading the master fails with EIO as soon as
        // the writer closes, and read() would report the line as gone.
        held_slave_ = ::open(name, O_RDWR | O_NOCTTY);
        if (held_slave_ < 0)
            return system_error("cannot open " + peer_path_);
        // Raw from the start: with the default echo the writer's own bytes would come back to the
        // target as if the writer had sent them twice.
        std::string why = configure_terminal(held_slave_, settings);
        if (!why.empty()) {
            // A pseudo-terminal carries bytes at any speed; its rate setting is only a label.
            LineSettings fallback = settings;
            // This rate is in kRates, so the second try does without the arbitrary-rate call. A
            // failure with another cause shows up again and is returned.
            fallback.rate = 9600;
            why = configure_terminal(held_slave_, fallback);
        }
        if (!why.empty())
            return why;
        // The present flags are read first and kept; O_NONBLOCK is only added to them.
        if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
            return system_error("cannot set the pseudo-terminal non-blocking");
        return {};
    }
    ~PtyLine() override
    {
        if (held_slave_ >= 0)
            ::close(held_slave_);
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int held_slave_ = -1;
};

class DeviceLine final : public DescriptorLine {
public:
    std::string open(const std::string& path, const LineSettings& settings)
    {
        peer_path_ = path;
        // O_NONBLOCK also keeps the open itself from waiting for a carrier signal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return system_error("cannot open " + path);
        if (!isatty(fd_))
            return path + ": not a serial device";
        if (tcgetattr(fd_, &saved_) != 0)
            return system_error("cannot read the modes of " + path);
        // Set only once saved_ holds the device's real modes. The destructor would otherwise write
        // the zeroed structure to a device that failed an earlier step.
        saved_valid_ = true;
        std::string why = configure_terminal(fd_, settings);
        if (!why.empty())
            return path + ": " + why;
        // DTR and RTS up, as a powered target's interface would see them; a device without modem
        // lines simply refuses, which does no harm.
        int lines = TIOCM_DTR | TIOCM_RTS;
        (void)ioctl(fd_, TIOCMBIS, &lines);
        // Throws away bytes queued in either direction before the new settings were in force, so
        // that they are not taken for traffic of this run.
        tcflush(fd_, TCIOFLUSH);
        return {};
    }
    ~DeviceLine() override
    {
        if (fd_ >= 0) {
            if (saved_valid_)
                tcsetattr(fd_, TCSANOW, &saved_);
            ::close(fd_);
        }
    }

private:
    termios saved_{};
    bool saved_valid_ = false;
};

}  // namespace

std::string configure_terminal(int fd, const LineSettings& settings)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return system_error("cannot read the line modes");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Expects 5 to 8 data bits, which the caller must ensure: 8 gives index 3, CS8.
    tio.c_cflag |= kSizes[settings.data_bits - 5];
    // 'N' sets neither flag and 'O' sets both; any other letter gets PARENB alone, which is even
    // parity.
    if (settings.parity != 'N')
        tio.c_cflag |= PARENB;
    if (settings.parity == 'O')
        tio.c_cflag |= PARODD;
    if (settings.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // At least one byte per read: with VMIN at 0 a read could return 0 when nothing is waiting,
    // and DescriptorLine::read takes 0 for a lost device.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    bool standard_rate = false;
    for (const RateName& r : kRates) {
        if (r.rate == settings.rate) {
            cfsetispeed(&tio, r.code);
            cfsetospeed(&tio, r.code);
            standard_rate = true;
        }
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return system_error("cannot set the line modes");
    // Has to follow tcsetattr: set_custom_rate reads the modes back and changes only the speed,
    // whereas a later tcsetattr would put the old speed from tio back.
    if (!standard_rate && !set_custom_rate(fd, settings.rate))
        return "the device refuses the rate " + std::to_string(settings.rate);
    return {};
}

std::unique_ptr<Line> open_pty_line(const LineSettings& settings, std::string& error)
{
    auto line = std::make_unique<PtyLine>();
    error = line->open(settings);
    if (!error.empty())
        return nullptr;
    return line;
}

std::unique_ptr<Line> open_device_line(const std::string& path, const LineSettings& settings, std::string& error)
{
    auto line = std::make_unique<DeviceLine>();
    error = line->open(path, settings);
    if (!error.empty())
        return nullptr;
    return line;
}

}  // namespace fwsim
