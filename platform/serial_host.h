#pragma once
// COM1 bound to a host serial device (a real port or a pseudo-terminal) through the kernel's
// termios interface: any rate through the arbitrary-rate request, data bits, parity and stop
// bits, DTR and RTS. A pseudo-terminal has no modem lines; setting them is then skipped quietly.
//
// The device's settings and modem lines are saved when it opens and put back when it closes, and
// on every other way out of the program (through the machine's restore list).
#include <memory>
#include <string>

#include "platform/serial_backend.h"

class Uart8250;

class HostSerial : public SerialBackend {
public:
    // Opens `device` and puts it into raw mode at its present rate. nullptr with a one-line
    // reason ("cannot open COM1 device /dev/ttyS0: No such file or directory") on failure.
    // With a non-empty trace_path every byte and settings change is traced to that file.
    static std::unique_ptr<HostSerial> open(const std::string& device, const std::string& trace_path,
                                            Uart8250& uart, std::string* error);
    ~HostSerial() override;  // stops, restores the device and closes it

    void start();            // starts the receiving and sending threads
    // Sends what is still queued (up to a short bound), stops the threads, restores the device's
    // settings and closes it.
    void close();

    void set_line(const LineSettings& line) override;
    void set_modem(bool dtr, bool rts) override;
    bool write(uint8_t byte) override;
    bool write_if_room(uint8_t byte) override;
    TransmitQueue* direct_queue() override;
    void receiver_free() override;

    struct Impl;

private:
    explicit HostSerial(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
