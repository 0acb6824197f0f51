/*
 * Passes the serial calls on to a real termios device, logs the open, settings, modem and close
 * calls, and bends the answers to a script. A test sets the script first, make() builds a device
 * from it, and calls() gives the log back. The log and the next script are process-wide under one
 * mutex and outlive a single device, while the modem lines and the unsent bytes belong to the
 * instance.
 */
#include "hostserial/recording_device.h"

#include <chrono>
#include <cstdlib>

namespace linetest {

namespace {
std::mutex g_mu;
std::vector<std::string> g_calls;
DeviceScript g_next;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

RecordingDevice::RecordingDevice(const DeviceScript& script) : script_(script), real_(make_termios_device()) {}

RecordingDevice::~RecordingDevice() = default;

void RecordingDevice::note(const std::string& call)
{
    std::lock_guard lk(g_mu);
    g_calls.push_back(call);
}

std::vector<std::string> RecordingDevice::calls()
{
    std::lock_guard lk(g_mu);
    return g_calls;
}

void RecordingDevice::forget_calls()
{
    std::lock_guard lk(g_mu);
    g_calls.clear();
}

void RecordingDevice::script_next(const DeviceScript& script)
{
    std::lock_guard lk(g_mu);
    g_next = script;
}

std::unique_ptr<SerialDevice> RecordingDevice::make()
{
    // The script stays in place, so a device made later without a new script_next plays the same
    // one.
    std::lock_guard lk(g_mu);
    return std::make_unique<RecordingDevice>(g_next);
}

bool RecordingDevice::open(const std::string& path, std::string* error)
{
    note("open");
    if (!real_->open(path, error))
        return false;
    lines_ = script_.lines_at_open;
    return true;
}

void RecordingDevice::close()
{
    if (!real_->is_open())
        return;
    // What the device still held when its settings were put back.
    note("close, " + std::to_string(pending_since_ns_ == 0 ? script_.pending_at_close : output_pending()) +
         " bytes unsent");
    real_->close();
}

bool RecordingDevice::is_open() const
{
    return real_->is_open();
}

int RecordingDevice::fd() const
{
    return real_->fd();
}

bool RecordingDevice::set_line(const LineSettings& line, DeviceLine* got, std::string* error)
{
    note("line " + line.describe());
    if (!real_->set_line(line, got, error))
        return false;
    // A real device runs the data bits and parity asked, at the nearest rate its clock offers.
    got->data_bits = line.data_bits;
    got->parity = line.parity != 'N';
    const uint32_t asked = line.bits_per_second();
    got->bits_per_second = asked;
    // Signed, so that a rate below the one asked does not wrap. For 12800 asked, 9600 is 3200 off,
    // 14400 is 1600 and 16384 is 3584, so 14400 is taken; on a tie the earlier entry stays.
    const auto gap = [asked](uint32_t rate) { return std::llabs(static_cast<long long>(rate) - asked); };
    for (size_t i = 0; i < script_.offered_rates.size(); ++i)
        if (i == 0 || gap(script_.offered_rates[i]) < gap(got->bits_per_second))
            got->bits_per_second = script_.offered_rates[i];
    return true;
}

std::optional<ModemLines> RecordingDevice::modem_lines()
{
    return lines_;
}

void RecordingDevice::set_modem_lines(ModemLines lines)
{
    note(std::string("modem DTR=") + (lines.dtr ? "1" : "0") + " RTS=" + (lines.rts ? "1" : "0"));
    lines_ = lines;
}

size_t RecordingDevice::output_pending()
{
    // The clock starts at the first question: with 50 bytes scripted and draining, the first
    // answer is 50 and one 20 ms later is 30.
    if (pending_since_ns_ == 0) {
        pending_ = script_.pending_at_close;
        pending_since_ns_ = now_ns();
    }
    if (!script_.pending_drains)
        return pending_;
    const auto gone = static_cast<size_t>((now_ns() - pending_since_ns_) / 1000000);
    return gone >= pending_ ? 0 : pending_ - gone;
}

}  // namespace linetest
