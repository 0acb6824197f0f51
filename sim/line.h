// The host serial device the target talks through: a pseudo-terminal the target makes itself,
// or a real serial device. Both are non-blocking byte pipes with a descriptor to wait on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/options.h"

namespace fwsim {

class Line {
public:
    virtual ~Line() = default;
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Descriptor to wait on for reading and writing.
    virtual int fd() const = 0;
    // The path the writer opens.
    virtual const std::string& peer_path() const = 0;
    // Bytes read (0 when none is waiting), or -1 when the line is gone.
    virtual long read(std::uint8_t* buffer, std::size_t size) = 0;
    // Bytes written (0 when the line takes none now), or -1 when the line is gone.
    virtual long write(const std::uint8_t* bytes, std::size_t size) = 0;
};

// Makes a pseudo-terminal pair. The target works the master side and keeps the other side open
// itself as well, so that the writer may close and reopen it without ending the target.
std::unique_ptr<Line> open_pty_line(const LineSettings& settings, std::string& error);

// Opens a real serial device with the settings; its modes are put back when the line closes.
std::unique_ptr<Line> open_device_line(const std::string& path, const LineSettings& settings, std::string& error);

// Sets raw mode, rate, data bits, parity and stop bits on a terminal descriptor. Returns an
// error text, empty on success. A rate the C library cannot name goes through the kernel's
// arbitrary-rate interface.
std::string configure_terminal(int fd, const LineSettings& settings);

// Arbitrary-rate setting (termios2), kept apart because its header clashes with <termios.h>.
bool set_custom_rate(int fd, unsigned rate);

}  // namespace fwsim
