/*
 * Runs a scenario script in a QEMU guest whose two serial ports lead to simulated targets, and
 * gathers what the guest and QEMU report. boot() builds the initrd, starts the simulators, then
 * QEMU, then a reader thread on the control channel. That thread stores events, files and the exit
 * status under mu_ and wakes the callers that wait on cv_. The host side answers with go() and
 * ends the run with finish(). The functions at the end turn QEMU's trace log into lists of rates,
 * framing, register writes and modem line changes.
 */
#include "realdev/guest_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "realdev/cpio.h"
#include "support/process.h"
#include "support/screen_text.h"

namespace realdev {

namespace {

using Clock = std::chrono::steady_clock;

// Events are stamped on the system clock, in seconds since the epoch like the trace log's stamps,
// so the two can be compared; timeouts use the steady Clock instead.
double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string prepared(const std::string& name)
{
    return std::string(FW_REALDEV_DIR) + "/" + name;
}

std::string base64_decode(const std::string& text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;  // line ends and the padding
        // Old bits fall off the top of the unsigned value; fewer than eight bits are pending
        // before a character, so nothing still needed is lost.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Tries until the timeout, because a freshly started QEMU needs time to create its socket. Returns
// a descriptor the caller must close, or -1; at least one attempt is made even with a zero
// timeout.
int connect_unix(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        if (Clock::now() > end)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

void write_all(int fd, const std::string& text)
{
    // write() may take part of the text, so the loop goes on from where it stopped. An error ends
    // it without a report to the caller.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

GuestMachine::GuestMachine(GuestSetup setup) : setup_(std::move(setup)) {}

GuestMachine::~GuestMachine()
{
    // The order matters: QEMU goes first, then shutdown() ends a read() the reader thread may be
    // blocked in, then the join. The descriptor is closed last, so its number cannot be reused
    // while the thread still reads from it.
    if (qemu_ > 0) {
        kill(qemu_, SIGKILL);
        fwtest::detail::wait_pid(qemu_, 5s);
    }
    if (control_ >= 0)
        shutdown(control_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (control_ >= 0)
        close(control_);
}

// Returns false so that boot() can record the reason and leave in one statement.
bool GuestMachine::fail(const std::string& why)
{
    failure_ = why;
    return false;
}

bool GuestMachine::build_initrd(std::string* error)
{
    // The base archive, then one with the scenario and its files: the kernel unpacks archives
    // laid one after the other, each starting on a 4-byte boundary.
    std::string initrd;
    try {
        initrd = fwtest::read_file(prepared("base.cpio.gz"));
    } catch (const std::exception& e) {
        *error = std::string("the guest image is not prepared (the realdev_prepare test makes it): ") + e.what();
        return false;
    }
    // Rounds up to a multiple of four with zeros: 10 bytes become (10 + 3) / 4 * 4 = 12, and 12
    // stay 12.
    initrd.resize((initrd.size() + 3) / 4 * 4, '\0');
    CpioWriter work;
    work.add_file("work/scenario.sh", setup_.script, 0644);
    work.add_file("lib/realdev.sh", fwtest::read_file(std::string(FW_SOURCE_DIR) + "/tests/realdev/guest/lib.sh"),
                  0644);
    // The setup's files land beside the script in work/; a name with slashes gets its folders from
    // add_file().
    for (const auto& [name, contents] : setup_.files)
        work.add_file("work/" + name, contents, 0644);
    initrd += work.finish();
    fwtest::write_file(dir_.file("initrd"), initrd);
    return true;
}

bool GuestMachine::boot()
{
    std::string error;
    if (!build_initrd(&error))
        return fail(error);
    // The first line of the prepared file names the accelerator. Without that file the guest runs
    // on tcg, QEMU's software emulation, which needs no support from the host.
    const std::string accel = [] {
        try {
            std::string a = fwtest::read_file(prepared("accel"));
            return a.substr(0, a.find('\n'));
        } catch (...) {
            return std::string("tcg");
        }
    }();
    auto target_args = [&](const std::string& name) {
        return std::vector<std::string>{"--quiet", "--flash", dir_.file(name + ".flash"), "--log",
                                        dir_.file(name + ".log")};
    };
    // The simulators have to run before the argument list is built, since it contains the paths of
    // their ptys. Their flash and log files are found again later through name_of(), so these
    // names must agree with it.
    try {
        usb_target_ = std::make_unique<fwtest::TargetSim>(target_args("ftdi"));
        uart_target_ = std::make_unique<fwtest::TargetSim>(target_args("16550"));
    } catch (const std::exception& e) {
        return fail(std::string("the simulators did not start: ") + e.what());
    }

    const std::string control_path = dir_.file("control.sock"), monitor_path = dir_.file("monitor.sock");
    // With -no-reboot a guest that reboots makes QEMU exit, and finish() waits for that exit. The
    // ids tie the parts together: each -chardev is named again by the device or port that uses it.
    std::vector<std::string> argv{
        "qemu-system-x86_64", "-accel", accel, "-m", "256", "-display", "none", "-nodefaults", "-no-reboot", "-kernel",
        prepared("vmlinuz"), "-initrd", dir_.file("initrd"), "-append", "console=hvc0 quiet", "-device",
        "virtio-serial-pci", "-chardev", "file,id=console,path=" + dir_.file("console.txt"), "-device",
        "virtconsole,chardev=console",
        // QEMU waits for the host to connect before it runs the guest.
        "-chardev", "socket,id=control,path=" + control_path + ",server=on,wait=on", "-device",
        "virtserialport,chardev=control,name=control", "-chardev", "serial,id=uart,path=" + uart_target_->pty_path(),
        "-serial", "chardev:uart", "-device", "qemu-xhci,id=xhci", "-chardev",
        "serial,id=usb,path=" + usb_target_->pty_path(), "-device", "usb-serial,chardev=usb,id=ftdi", "-monitor",
        "unix:" + monitor_path + ",server=on,wait=off", "-msg", "timestamp=on", "-D", dir_.file("qemu-trace.txt")};
    // The parsers at the end of the file look for these event names; without its event here, a
    // parser would return an empty list.
    for (const char* event : {"usb_serial_set_baud", "usb_serial_set_data", "usb_serial_handle_control",
                              "serial_update_parameters", "serial_write"}) {
        argv.push_back("-trace");
        argv.push_back(event);
    }
    fwtest::detail::ChildSetup child;
    child.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    child.out = open(dir_.file("qemu-output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Both streams share one descriptor, so it is closed once below.
    child.err = child.out;
    try {
        qemu_ = fwtest::detail::spawn(argv, {}, dir_.path(), child);
    } catch (const std::exception& e) {
        close(child.in);
        close(child.out);
        return fail(std::string("QEMU did not start: ") + e.what());
    }
    // The child has its own copies by now; the parent's are no longer needed.
    close(child.in);
    close(child.out);
    // This connection also releases QEMU, which holds the guest back until the control socket has
    // a client.
    control_ = connect_unix(control_path, 10s);
    if (control_ < 0)
        return fail("QEMU's control channel did not come");
    // The reader has to run before the wait below, as it is what records the ready event, stored
    // under the empty name.
    reader_ = std::thread([this] { reader_loop(); });
    if (!wait_event("", 60s))
        return fail("the guest did not report ready within 60 s");
    return true;
}

void GuestMachine::reader_loop()
{
    // A read can end in the middle of a line, so the unfinished rest stays in pending until its
    // line end arrives. These locals belong to the reader thread and need no lock.
    std::string pending, file_name, file_text;
    bool in_file = false;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(control_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::lock_guard lk(mu_);
            // Between "@file name" and "@end" each line is base64 text. That alphabet has no '@',
            // so the end mark cannot be mistaken for contents. The file becomes visible to callers
            // once it is complete.
            if (in_file) {
                if (line == "@end") {
                    files_[file_name] = base64_decode(file_text);
                    file_text.clear();
                    in_file = false;
                } else {
                    file_text += line;
                }
            } else if (line == "@ready") {
                events_.emplace_back("", wall_seconds());
            } else if (line.rfind("@event ", 0) == 0) {
                events_.emplace_back(line.substr(7), wall_seconds());
            } else if (line.rfind("@file ", 0) == 0) {
                file_name = line.substr(6);
                in_file = true;
            } else if (line.rfind("@done ", 0) == 0) {
                done_ = std::atoi(line.c_str() + 6);
            }
            cv_.notify_all();
        }
    }
    // Once the channel is closed nothing more can arrive, so waiters are woken instead of sitting
    // out their timeouts.
    std::lock_guard lk(mu_);
    control_closed_ = true;
    cv_.notify_all();
}

// Looks through the whole list, so an event that came before the call counts too, and it is not
// used up. When a name occurs more than once, the time of the latest one is returned. The end of
// the scenario or of the channel cuts the wait short with an empty result.
std::optional<double> GuestMachine::wait_event(const std::string& name, std::chrono::milliseconds timeout)
{
    std::unique_lock lk(mu_);
    std::optional<double> at;
    cv_.wait_for(lk, timeout, [&] {
        for (const auto& [event, time] : events_)
            if (event == name)
                at = time;
        return at.has_value() || control_closed_ || done_.has_value();
    });
    return at;
}

// Uses events up, in order, through taken_, and passes over those without the prefix for good.
// With a1, b1, a2 recorded, asking for "a" twice gives a1 and then a2; asking for "b" after that
// no longer finds b1. The ready event is in the list as well, and an empty prefix matches it.
std::optional<std::string> GuestMachine::next_event(const std::string& prefix, std::chrono::milliseconds timeout)
{
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
        // The increment runs before found is tested again, so the event returned counts as taken
        // and the next call starts behind it.
        for (; taken_ < events_.size() && !found; ++taken_)
            if (events_[taken_].first.rfind(prefix, 0) == 0)
                found = events_[taken_].first;
        return found.has_value() || control_closed_ || done_.has_value();
    });
    return found;
}

void GuestMachine::go(const std::string& name)
{
    // Uses the same socket the reader thread reads from, so it needs a boot() that got as far as
    // connecting.
    write_all(control_, "@go " + name + "\n");
}

// Opens a connection of its own for each command, separate from the control channel.
std::string GuestMachine::monitor(const std::string& command)
{
    const int fd = connect_unix(dir_.file("monitor.sock"), 5s);
    if (fd < 0)
        return "no monitor";
    write_all(fd, command + "\n");
    // The monitor echoes the command and answers before its next prompt.
    std::string answer;
    char buf[4096];
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        // The greeting ends in a prompt too, so a "(qemu)" counts only after the echoed command;
        // otherwise the loop would stop before the answer.
        const size_t after_command = answer.find(command);
        if (after_command != std::string::npos && answer.find("(qemu)", after_command) != std::string::npos)
            break;
    }
    close(fd);
    return answer;
}

std::optional<int> GuestMachine::finish(std::chrono::milliseconds timeout)
{
    std::optional<int> status;
    {
        // The lock covers just the wait for the status, so the reader thread can go on while this
        // one waits for the process.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return done_.has_value() || control_closed_; });
        status = done_;
    }
    // After a reported status QEMU gets 20 seconds to exit by itself. Without one, 1 ms is enough
    // to collect a process that has already ended, and otherwise it is killed. Setting qemu_ to -1
    // keeps the destructor from signalling a process id that may have been reused.
    if (qemu_ > 0 && fwtest::detail::wait_pid(qemu_, status ? 20s : 1ms)) {
        qemu_ = -1;
    } else if (qemu_ > 0) {
        kill(qemu_, SIGKILL);
        fwtest::detail::wait_pid(qemu_, 5s);
        qemu_ = -1;
    }
    if (!status)
        failure_ = "the scenario did not end in time";
    return status;
}

std::string GuestMachine::file(const std::string& name) const
{
    // Returns a copy made under the lock, as the reader thread may still be adding files. An
    // unknown name gives an empty string, the same as an empty file.
    std::lock_guard lk(mu_);
    const auto it = files_.find(name);
    return it == files_.end() ? std::string() : it->second;
}

std::string GuestMachine::stop_target_and_read_flash(Port port)
{
    // The simulator is stopped first, so the file is read after its last write.
    target(port).stop();
    const std::string path = dir_.file(std::string(name_of(port)) + ".flash");
    return fwtest::file_exists(path) ? fwtest::read_file(path) : std::string();
}

std::string GuestMachine::target_log(Port port) const
{
    const std::string path = dir_.file(std::string(name_of(port)) + ".log");
    return fwtest::file_exists(path) ? fwtest::read_file(path) : std::string();
}

std::vector<TraceEvent> GuestMachine::trace() const
{
    std::vector<TraceEvent> events;
    const std::string path = dir_.file("qemu-trace.txt");
    if (!fwtest::file_exists(path))
        return events;
    std::istringstream in(fwtest::read_file(path));
    std::string line;
    // "PID@SECONDS.MICROSECONDS:event arguments"
    while (std::getline(in, line)) {
        const size_t at = line.find('@'), colon = line.find(':', at == std::string::npos ? 0 : at);
        if (at == std::string::npos || colon == std::string::npos)
            continue;
        TraceEvent e;
        e.at = std::atof(line.substr(at + 1, colon - at - 1).c_str());
        const size_t space = line.find(' ', colon);
        e.name = line.substr(colon + 1, space == std::string::npos ? std::string::npos : space - colon - 1);
        e.args = space == std::string::npos ? std::string() : line.substr(space + 1);
        events.push_back(std::move(e));
    }
    return events;
}

std::string GuestMachine::diagnostics() const
{
    std::string text;
    auto section = [&](const std::string& title, const std::string& body) {
        if (!body.empty())
            text += "--- " + title + ":\n" + body + (body.back() == '\n' ? "" : "\n");
    };
    // file() takes mu_ itself, so these calls have to stay outside the block below that holds it.
    section("guest failures", file("failures"));
    section("scenario output", file("scenario.log"));
    {
        std::lock_guard lk(mu_);
        for (const auto& [name, contents] : files_) {
            // Picks the names that end in ".screen", which is seven characters long; the length
            // test keeps the subtraction from wrapping on shorter names.
            if (name.size() < 7 || name.compare(name.size() - 7, 7, ".screen") != 0)
                continue;
            const std::string shown = fwtest::strip_control_sequences(contents);
            // Long texts are cut to their last part, which shows the state at the time the run
            // stopped.
            section(name + " (end)", shown.size() > 1200 ? shown.substr(shown.size() - 1200) : shown);
        }
    }
    const std::string console = dir_.file("console.txt");
    if (fwtest::file_exists(console)) {
        const std::string all = fwtest::read_file(console);
        section("guest console (end)", all.size() > 3000 ? all.substr(all.size() - 3000) : all);
    }
    const std::string qemu = dir_.file("qemu-output.txt");
    if (fwtest::file_exists(qemu))
        section("QEMU", fwtest::read_file(qemu));
    return text;
}

std::vector<Programmed<int>> ftdi_rates(const std::vector<TraceEvent>& trace)
{
    std::vector<Programmed<int>> rates;
    for (const TraceEvent& e : trace) {
        const size_t at = e.args.find("baud rate ");
        // The 10 skips "baud rate " itself, and atoi() stops at the first character after the
        // digits.
        if (e.name == "usb_serial_set_baud" && at != std::string::npos)
            rates.push_back({e.at, std::atoi(e.args.c_str() + at + 10)});
    }
    return rates;
}

std::vector<Programmed<std::string>> uart_parameters(const std::vector<TraceEvent>& trace)
{
    std::vector<Programmed<std::string>> parameters;
    for (const TraceEvent& e : trace)
        if (e.name == "serial_update_parameters")
            parameters.emplace_back(e.at, e.args);
    return parameters;
}

std::vector<Programmed<std::string>> ftdi_framing(const std::vector<TraceEvent>& trace)
{
    std::vector<Programmed<std::string>> framing;
    for (const TraceEvent& e : trace) {
        const size_t at = e.args.find("parity");
        // Keeps the text from "parity" to the end of the line, leaving out what QEMU prints before
        // it.
        if (e.name == "usb_serial_set_data" && at != std::string::npos)
            framing.emplace_back(e.at, e.args.substr(at));
    }
    return framing;
}

std::vector<UartWrite> uart_writes(const std::vector<TraceEvent>& trace)
{
    std::vector<UartWrite> writes;
    for (const TraceEvent& e : trace) {
        unsigned address = 0, value = 0;
        // Both numbers must be read for a write to count, so the zeros set above never reach the
        // list.
        if (e.name == "serial_write" && std::sscanf(e.args.c_str(), "write addr 0x%x val 0x%x", &address, &value) == 2)
            writes.push_back({e.at, address, value});
    }
    return writes;
}

std::vector<ModemEdge> modem_edges(const std::vector<TraceEvent>& trace, Port port)
{
    std::vector<ModemEdge> edges;
    // Both lines are taken to start low, so a first request that leaves them low adds no edge. An
    // edge holds the levels of both lines after the change, and repeated levels are dropped.
    bool dtr = false, rts = false;
    auto level = [&](double at, bool new_dtr, bool new_rts) {
        if (new_dtr != dtr || new_rts != rts)
            edges.push_back({at, new_dtr, new_rts});
        dtr = new_dtr;
        rts = new_rts;
    };
    if (port == Port::uart) {
        // A write to this register sets both lines at once, bit 0 for DTR and bit 1 for RTS: 0x03
        // after 0x01 gives one edge, for RTS.
        for (const UartWrite& w : uart_writes(trace))
            if (w.address == 4)  // the modem control register
                level(w.at, (w.value & 0x01) != 0, (w.value & 0x02) != 0);
        return edges;
    }
    for (const TraceEvent& e : trace) {
        unsigned request = 0, value = 0;
        // The FTDI's modem control (vendor request 1): the high byte says which lines the
        // request sets, the low byte their levels.
        if (e.name == "usb_serial_handle_control" &&
            std::sscanf(e.args.c_str(), "dev %*d:%*d got control 0x%x, value 0x%x", &request, &value) == 2 &&
            request == 0x4001)
            level(e.at, (value & 0x100) ? (value & 0x01) != 0 : dtr, (value & 0x200) ? (value & 0x02) != 0 : rts);
    }
    return edges;
}

}  // namespace realdev
