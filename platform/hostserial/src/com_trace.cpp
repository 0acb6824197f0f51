/*
 * Writes a time-stamped text log of serial traffic to a file. open() sets the time origin and
 * writes the heading; bytes(), settings() and note() format their text and pass it to put_line(),
 * which stamps and writes it. One mutex covers the descriptor across threads, and while no file is
 * open those three calls write nothing.
 */
#include "com_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr size_t kBytesPerLine = 16;
}  // namespace

bool ComTrace::open(const std::string& path, const std::string& device, std::string* error)
{
    std::lock_guard lk(mu_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
    if (fd_ < 0) {
        *error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    start_ = std::chrono::steady_clock::now();
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // If the local time cannot be had, `when` stays empty and the heading goes out without it.
    if (localtime_r(&now, &tm))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string head = "# COM1 on " + device + ", trace started " + when + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd_, head.data(), head.size());
    return true;
}

void ComTrace::close()
{
    std::lock_guard lk(mu_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void ComTrace::put_line(const std::string& text)
{
    // Caller holds mu_.
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f ", t);
    const std::string line = stamp + text + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd_, line.data(), line.size());
}

void ComTrace::bytes(Direction direction, const uint8_t* data, size_t n)
{
    std::lock_guard lk(mu_);
    if (fd_ < 0)
        return;
    // Each row gets its own stamp from put_line(): 20 bytes become a row of 16 and a row of 4.
    for (size_t first = 0; first < n; first += kBytesPerLine) {
        const size_t count = std::min(kBytesPerLine, n - first);
        std::string hex = direction == Direction::tx ? "TX" : "RX";
        std::string chars;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t b = data[first + i];
            char cell[4];
            std::snprintf(cell, sizeof cell, " %02x", b);
            hex += cell;
            chars += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        // A full row is 2 + 3 * 16 = 50 characters, so padding to 52 leaves two spaces before the
        // text; a row of 4 bytes is padded from 14 to the same column.
        hex.resize(2 + 3 * kBytesPerLine + 2, ' ');
        put_line(hex + chars);
    }
}

void ComTrace::settings(const std::string& line, bool dtr, bool rts)
{
    std::lock_guard lk(mu_);
    if (fd_ < 0)
        return;
    put_line("line " + line + " DTR=" + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
}

void ComTrace::note(const std::string& text)
{
    std::lock_guard lk(mu_);
    if (fd_ >= 0)
        put_line("# " + text);
}
