#pragma once
// A test double of the host serial device at the binding's boundary: bytes go through a real
// pseudo-terminal (the kernel's termios device underneath), while every settings and modem-line
// call is recorded, and the modem lines, the rates the device offers and what it still holds to
// send are played as a real adapter would (a pseudo-terminal refuses the modem requests).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_device.h"

namespace linetest {

struct DeviceScript {
    ModemLines lines_at_open{true, true};  // as the kernel's open leaves them
    std::vector<uint32_t> offered_rates;   // empty: every rate as asked
    size_t pending_at_close = 0;           // bytes still in the device when the line closes
    bool pending_drains = true;            // they go out (at 1 byte a millisecond), or stay
};

class RecordingDevice final : public SerialDevice {
public:
    explicit RecordingDevice(const DeviceScript& script);
    ~RecordingDevice() override;

    bool open(const std::string& path, std::string* error) override;
    void close() override;
    bool is_open() const override;
    int fd() const override;
    bool is_pseudo_terminal() const override { return false; }  // a real line: paced
    bool set_line(const LineSettings& line, DeviceLine* got, std::string* error) override;
    std::optional<ModemLines> modem_lines() override;
    void set_modem_lines(ModemLines lines) override;
    size_t output_pending() override;

    // Everything asked of the device, in order: "open", "line 9600 8E1", "modem DTR=1 RTS=0",
    // "close, 0 bytes unsent" (the settings put back, with what the device had not yet sent).
    static std::vector<std::string> calls();
    static void forget_calls();
    // The device to use for the next com1_open.
    static void script_next(const DeviceScript& script);
    static std::unique_ptr<SerialDevice> make();

private:
    static void note(const std::string& call);

    DeviceScript script_;
    std::unique_ptr<SerialDevice> real_;
    ModemLines lines_;
    size_t pending_ = 0;
    int64_t pending_since_ns_ = 0;
};

}  // namespace linetest
