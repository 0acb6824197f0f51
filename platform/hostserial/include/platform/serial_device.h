#pragma once
// The host serial device under the binding: open for this program alone, settings, modem
// lines, and what it still holds to send. The termios device is the real one; a test puts a
// double here to see every settings and modem-line call without hardware. Bytes go through
// fd() with read and write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial_backend.h"

// What the device runs after a settings request.
struct DeviceLine {
    uint32_t bits_per_second = 0;
    int data_bits = 8;
    bool parity = false;
};

class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Opens `path` for this program alone (held against a second opener), saves its settings
    // and puts it into raw mode at its present rate; false with a one-line reason that names the
    // device. The modem lines are left as the kernel's open made them.
    virtual bool open(const std::string& path, std::string* error) = 0;
    // Puts the settings saved at open back and lets the device go; modem lines stay as they are.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual int fd() const = 0;
    // A pseudo-terminal has no line: what is written goes across at once.
    virtual bool is_pseudo_terminal() const = 0;

    // Asks for the line; false with the reason when the device refuses. *got: what it runs now.
    virtual bool set_line(const LineSettings& line, DeviceLine* got, std::string* error) = 0;
    // nullopt: the device has no modem lines (a pseudo-terminal refuses the requests).
    virtual std::optional<ModemLines> modem_lines() = 0;
    virtual void set_modem_lines(ModemLines lines) = 0;
    // Bytes written that the device has not yet put on the line.
    virtual size_t output_pending() = 0;
};

// The kernel's termios device. At most one is open at a time in the process: its saved settings
// are put back on every way out, also from a signal.
std::unique_ptr<SerialDevice> make_termios_device();

// The device number of the pseudo-terminal at `path`, or open as `fd`; 0 for anything else.
uint64_t pseudo_terminal_at(const std::string& path);
uint64_t pseudo_terminal_open_as(int fd);
