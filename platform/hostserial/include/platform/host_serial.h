#pragma once
// COM1 bound to a host serial device (a real port or a pseudo-terminal): the UART's back end.
//
// One I/O thread per device reads and writes it: what it does when, and what becomes of a device
// that takes no bytes or goes away, a SerialLink decides (serial_link.h), given the time and the
// device's answers; the thread makes the system calls. Bytes from the UART wait in a locked transmit
// queue until that thread writes them, or, on a paced line, until the sender writes them itself
// when it pauses (one wake-up a batch of characters instead of two). The transmitter keeps to the
// line's pace, on a real line and on a pseudo-terminal alike, unless a pseudo-terminal is told to
// run at the raw byte path. The device is held exclusively; its settings are saved at
// open and put back at close, after a bounded drain, and on every other way out of the program;
// its modem lines change only when the program writes the modem control register. A device
// that fails or hangs up (an adapter pulled out) is noted in the trace with the time; bytes sent
// meanwhile are dropped as on a line nobody listens to, and the same path is opened again, with
// the present settings, when it comes back.
#include <memory>
#include <string>

#include "platform/serial_backend.h"
#include "platform/serial_device.h"

struct HostSerialOptions {
    std::string trace_path;            // every byte and settings change, time-stamped; empty: none
    bool pace_pseudo_terminal = true;  // false: a pseudo-terminal takes bytes as fast as it can
};

class HostSerial final : public SerialBackend {
public:
    // Opens `path` on `device`; nullptr with a one-line reason on failure.
    static std::unique_ptr<HostSerial> open(const std::string& path, const HostSerialOptions& options,
                                            SerialFrontEnd& uart, std::unique_ptr<SerialDevice> device,
                                            std::string* error);
    ~HostSerial() override;  // close()

    void start();  // starts the I/O thread
    // Lets what is queued reach the device and the device send it (each within a bound), stops
    // the I/O thread, puts the device's settings back and lets it go.
    void close();
    bool paced() const;

    // Whether the device is away now (failed or hung up, not yet back) and how often it has gone
    // since the open; any thread may ask.
    struct Presence {
        bool gone = false;
        uint64_t losses = 0;
    };
    Presence presence() const;

    void set_line(const LineSettings& line) override;
    std::optional<ModemLines> modem_lines() override;
    void set_modem(ModemLines lines) override;
    bool write(uint8_t byte) override;
    Time transmitter_free_at() override;
    bool transmitter_can_take() override;
    void call_when_free() override;
    void receiver_free() override;
    void sender_pauses() override;

    struct Impl;

private:
    explicit HostSerial(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
