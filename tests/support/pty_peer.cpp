/*
 * Plays the far end of a serial line, over a new pseudo-terminal pair, a device or a given
 * descriptor. Each constructor ends up in take_over, which makes the descriptor raw and
 * non-blocking, and all reading goes through read_some. After record() a thread reads the line and
 * stores each byte with its time, so a direct receive at the same time would compete with it for
 * bytes. mutex_ guards the stored arrivals and the stop flag, and hang_up ends the thread before
 * it closes the descriptors.
 */
#include "support/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/wait.h"

namespace fwtest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without raw mode the terminal layer could echo bytes, change CR to LF or hold input back until a
// line end.
void make_raw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

milliseconds left_until(Clock::time_point end)
{
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - Clock::now()));
}

}  // namespace

PtyPeer::PtyPeer(Wiring wiring)
{
    char name[256];
    int master = -1;
    // The slave stays open here too, so the master sees no hang-up while no program has the line
    // open.
    if (openpty(&master, &slave_, name, nullptr, nullptr) != 0)
        fail("openpty");
    make_raw(slave_);
    slave_path_ = name;
    take_over(master);
    // Set in the test's own environment, which spawn copies, so the peer must exist before the
    // program is started.
    if (wiring == com1)
        setenv("FWRITER_COM1", slave_path_.c_str(), 1);
}

PtyPeer::PtyPeer(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        fail("open " + device);
    take_over(fd);
}

PtyPeer::PtyPeer(int fd)
{
    if (fd < 0)
        throw std::runtime_error("PtyPeer: no descriptor");
    take_over(fd);
}

void PtyPeer::take_over(int fd)
{
    fd_ = fd;
    make_raw(fd_);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer()
{
    hang_up();
}

void PtyPeer::stop_recording()
{
    // Not joinable when recording never began or was already stopped, so a repeated call does
    // nothing.
    if (!recorder_.joinable())
        return;
    {
        // The lock is released before the join, because the recorder takes the same mutex in
        // stopping().
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    recorder_.join();
}

void PtyPeer::hang_up()
{
    // The recorder uses fd_ without a lock, so it must have ended before the descriptor is closed.
    stop_recording();
    if (fd_ >= 0)
        ::close(fd_);
    if (slave_ >= 0)
        ::close(slave_);
    // The -1 values make a later hang_up, such as the destructor's, close nothing twice.
    fd_ = slave_ = -1;
}

void PtyPeer::send(const Bytes& bytes)
{
    if (fd_ < 0)
        throw std::runtime_error("send on a hung-up line");
    size_t done = 0;
    // A write may take only part of the bytes; when the line is full, poll waits 1 ms before the
    // next try.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            fail("write to the line");
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1);
    }
}

bool PtyPeer::read_some(Bytes& into, size_t most, milliseconds wait)
{
    // Sleeping for the whole wait keeps a caller's loop from spinning on a closed line.
    if (fd_ < 0) {  // hung up: nothing comes
        std::this_thread::sleep_for(wait);
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, most));
    // poll returns at once on a hang-up, so the short sleep keeps repeated calls from using up the
    // processor.
    if (n <= 0) {
        // The other end is closed for now (a pair whose slave nobody holds open, a program
        // between closing and opening its line): nothing came.
        if (p.revents & (POLLHUP | POLLERR))
            std::this_thread::sleep_for(std::min(wait, milliseconds(5)));
        return false;
    }
    into.insert(into.end(), buf, buf + n);
    return true;
}

Bytes PtyPeer::receive(size_t count, milliseconds timeout)
{
    Bytes got;
    const auto end = Clock::now() + timeout;
    // Asks only for what is missing: with 4 of 10 bytes here the next read takes at most 6, and
    // later bytes stay for the next call. On a timeout the result is shorter than count.
    while (got.size() < count) {
        const milliseconds left = left_until(end);
        if (left.count() == 0)
            break;
        read_some(got, count - got.size(), left);
    }
    return got;
}

Bytes PtyPeer::receive_for(milliseconds window)
{
    // SIZE_MAX is never reached, so the whole window passes.
    return receive(SIZE_MAX, window);
}

Bytes PtyPeer::drain(milliseconds quiet)
{
    Bytes got;
    // The quiet time starts again after each read that brings bytes.
    while (read_some(got, SIZE_MAX, quiet)) {
    }
    return got;
}

Bytes PtyPeer::exchange(const Bytes& command, size_t length, milliseconds timeout)
{
    send(command);
    return receive(length, timeout);
}

void PtyPeer::record()
{
    recorder_ = std::thread([this] { record_loop(); });
}

bool PtyPeer::stopping() const
{
    std::lock_guard lock(mutex_);
    return stop_;
}

void PtyPeer::record_loop()
{
    while (!stopping()) {
        Bytes got;
        // The 20 ms bound how long stop_recording waits for the thread to see the flag.
        if (!read_some(got, SIZE_MAX, milliseconds(20)))
            continue;
        // Taken before the lock, so waiting for a reader does not make the bytes look later; bytes
        // of one read share one time.
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (uint8_t b : got)
            arrivals_.push_back({b, now});
    }
}

std::vector<PtyPeer::Arrival> PtyPeer::arrivals() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, as the recorder may go on appending.
    return arrivals_;
}

size_t PtyPeer::count() const
{
    std::lock_guard lock(mutex_);
    return arrivals_.size();
}

bool PtyPeer::wait_count(size_t n, milliseconds timeout) const
{
    return wait_until([&] { return count() >= n; }, timeout);
}

}  // namespace fwtest
