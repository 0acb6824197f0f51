// COM1's wiring and the result file, as the environment sets them.
#include "platform/wiring.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/machine.h"
#include "platform/restore.h"
#include "platform/serial_backend.h"
#include "platform/serial_device.h"
#include "platform/host_serial.h"

namespace {

std::mutex g_com1_mu;
HostSerial* g_com1_device = nullptr;
// Why COM1 has no device: the last open's reason, or that nothing plugged it in.
constexpr const char* kNotPluggedIn = "COM1 is not wired to a host device";
std::string g_com1_unbound = kNotPluggedIn;
std::unique_ptr<SerialDevice> (*g_device_maker)() = nullptr;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

void com1_use_device_maker(std::unique_ptr<SerialDevice> (*maker)())
{
    std::lock_guard lk(g_com1_mu);
    g_device_maker = maker;
}

void com1_open()
{
    machine_start();
    std::lock_guard lk(g_com1_mu);
    if (g_com1_device)
        return;
    const std::string device = com1_path();
    HostSerialOptions options;
    options.trace_path = env("FWRITER_TRACE");
    options.pace_pseudo_terminal = env("FWRITER_COM1_PACED") != "0";
    auto host = HostSerial::open(device, options, com1_front_end(),
                                 g_device_maker ? g_device_maker() : make_termios_device(), &g_com1_unbound);
    if (!host)
        return;
    g_com1_unbound.clear();
    g_com1_device = host.release();
    com1_plug(g_com1_device);
    g_com1_device->start();
}

bool com1_is_open(std::string* reason)
{
    std::lock_guard lk(g_com1_mu);
    if (g_com1_device)
        return true;
    if (reason)
        *reason = g_com1_unbound;
    return false;
}

void com1_require_open()
{
    std::string reason;
    if (com1_is_open(&reason))
        return;
    restore_run_all();
    std::fprintf(stderr, "%s\n", reason.c_str());
    restore_exit(1);
}

void com1_close()
{
    std::lock_guard lk(g_com1_mu);
    if (!g_com1_device)
        return;
    // A handler that is sending right now (the tick's request) may still hold the UART: the
    // UART lets its device go only between two register accesses.
    com1_plug(nullptr);
    g_com1_device->close();
    delete g_com1_device;
    g_com1_device = nullptr;
    g_com1_unbound = kNotPluggedIn;
}

Com1Presence com1_presence()
{
    std::lock_guard lk(g_com1_mu);
    if (!g_com1_device)
        return {};
    const HostSerial::Presence p = g_com1_device->presence();
    return {p.gone, p.losses};
}

std::string com1_path()
{
    std::string device = env("FWRITER_COM1");
    return device.empty() ? "/dev/ttyS0" : device;
}

std::string result_file_path()
{
    return env("FWRITER_RESULT");
}
