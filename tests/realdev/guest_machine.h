#pragma once
// A guest machine under QEMU whose kernel drives an emulated FTDI USB serial adapter
// (/dev/ttyUSB0, the ftdi_sio driver) and a 16550A port (/dev/ttyS0, the 8250 driver), each
// wired to a target simulator on the host through a pseudo-terminal. The guest runs a scenario
// (a shell script, with the helpers of guest/lib.sh) against the built writers; the host follows
// it over a control channel, can unplug and replug the adapter through QEMU's monitor, and
// collects the guest's files, QEMU's trace of what the drivers programmed, and the simulators'
// flash and frame logs.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/target_sim.h"

namespace realdev {

using namespace std::chrono_literals;

enum class Port { usb, uart };
// The guest's device name of each port.
inline const char* device_of(Port port)
{
    return port == Port::usb ? "/dev/ttyUSB0" : "/dev/ttyS0";
}
inline const char* name_of(Port port)
{
    return port == Port::usb ? "ftdi" : "16550";
}

struct GuestSetup {
    std::string script;                                      // the scenario (sh), run in /work
    std::vector<std::pair<std::string, std::string>> files;  // put into /work: name, contents
};

// One line of QEMU's trace: the host's wall-clock time, the event, its arguments.
struct TraceEvent {
    double at = 0;
    std::string name;
    std::string args;
};

class GuestMachine {
public:
    explicit GuestMachine(GuestSetup setup);
    ~GuestMachine();  // QEMU killed if still running, simulators stopped
    GuestMachine(const GuestMachine&) = delete;
    GuestMachine& operator=(const GuestMachine&) = delete;

    // Starts the simulators and the guest and waits until its init reports ready.
    // False with failure() saying why.
    bool boot();

    // Waits for "@event NAME" from the guest; the host's wall-clock time it came.
    std::optional<double> wait_event(const std::string& name, std::chrono::milliseconds timeout = 60s);
    // The oldest event starting with `prefix` not taken before, taken now; nothing when none came
    // in time.
    std::optional<std::string> next_event(const std::string& prefix, std::chrono::milliseconds timeout = 60s);
    void go(const std::string& name);  // "@go NAME" to the guest
    // A command to QEMU's human monitor; what it answered.
    std::string monitor(const std::string& command);

    // Waits for the scenario's end and QEMU's; the scenario's exit status.
    std::optional<int> finish(std::chrono::milliseconds timeout = 180s);

    std::string file(const std::string& name) const;  // a file the guest left in /work/out
    fwtest::TargetSim& target(Port port) { return *(port == Port::usb ? usb_target_ : uart_target_); }
    // Stops the port's simulator, which writes its flash file; the flash.
    std::string stop_target_and_read_flash(Port port);
    std::string target_log(Port port) const;
    std::vector<TraceEvent> trace() const;
    // Everything worth reading when a case fails: the guest's failures, its console and the
    // scenario's own output.
    std::string diagnostics() const;
    std::string failure() const { return failure_ + "\n" + diagnostics(); }
    fwtest::TempDir& dir() { return dir_; }

private:
    bool fail(const std::string& why);
    void reader_loop();
    bool build_initrd(std::string* error);

    GuestSetup setup_;
    fwtest::TempDir dir_;
    std::unique_ptr<fwtest::TargetSim> usb_target_, uart_target_;
    pid_t qemu_ = -1;
    int control_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, double>> events_;
    size_t taken_ = 0;  // events_ before this one were handed out by next_event or skipped
    std::map<std::string, std::string> files_;
    std::optional<int> done_;
    bool control_closed_ = false;
    std::string failure_;
};

// Parsed from QEMU's trace.
// What a driver programmed, at a host time.
template <typename Value>
struct Programmed {
    double at;
    Value value;
};

// The rates in bit/s the FTDI driver asked of the adapter (set_baud), in order.
std::vector<Programmed<int>> ftdi_rates(const std::vector<TraceEvent>& trace);
// The 16550's parameters as QEMU recomputes them after each register change:
// "baudrate=115200 parity='E' data=8 stop=1".
std::vector<Programmed<std::string>> uart_parameters(const std::vector<TraceEvent>& trace);
// The FTDI "set data" requests as "parity E, data bits 8, stop bits 1".
std::vector<Programmed<std::string>> ftdi_framing(const std::vector<TraceEvent>& trace);

// The writes to the 16550's registers, in order.
struct UartWrite {
    double at;
    unsigned address, value;
};
std::vector<UartWrite> uart_writes(const std::vector<TraceEvent>& trace);

// The levels of DTR and RTS each time either changes, as the driver programmed them (the
// FTDI's modem-control request, the 16550's modem control register).
struct ModemEdge {
    double at;
    bool dtr, rts;
};
std::vector<ModemEdge> modem_edges(const std::vector<TraceEvent>& trace, Port port);

}  // namespace realdev
