/*
 * Plays the far end of a serial line on a pseudo-terminal's master and hands the slave's path over
 * in FWRITER_COM1. A peer must therefore exist before the line is opened. The master is
 * non-blocking, so the sending and receiving methods do their own waiting, with short sleeps or
 * poll.
 */
#include "line/line_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/raw_pty.h"

namespace linetest {

PtyPeer::PtyPeer()
{
    slave_path_ = fwtest::open_raw_pty(master_, slave_);
    if (slave_path_.empty())
        throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    setenv("FWRITER_COM1", slave_path_.c_str(), 1);
}

PtyPeer::~PtyPeer()
{
    hang_up();
}

void PtyPeer::hang_up()
{
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    // Makes a second call do nothing: the destructor calls this again after a test's own hang_up,
    // when the old numbers may belong to other files.
    master_ = slave_ = -1;
}

void PtyPeer::send(const std::vector<uint8_t>& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t w = write(master_, bytes.data() + off, bytes.size() - off);
        // A short write moves on by what the kernel took; a full device is tried again after 1 ms.
        if (w > 0)
            off += static_cast<size_t>(w);
        else
            std::this_thread::sleep_for(1ms);
    }
}

std::vector<uint8_t> PtyPeer::receive(size_t count, std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        // The end is fixed at the start, so bytes that trickle in do not prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buf[4096];
        // Asks for no more than is missing, so later bytes stay for the next call: with 3 of 5 in,
        // at most 2.
        const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    return got;
}

std::vector<uint8_t> PtyPeer::drain(std::chrono::milliseconds quiet)
{
    std::vector<uint8_t> got;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        // The wait starts afresh after each chunk.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            return got;
        uint8_t buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.insert(got.end(), buf, buf + n);
    }
}

TempPath::TempPath()
{
    // A writable array, because mkstemp puts the chosen name over the X's.
    char name[] = "/tmp/fwline-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    path = name;
}

TempPath::~TempPath()
{
    unlink(path.c_str());
}

std::string TempPath::read() const
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace linetest
