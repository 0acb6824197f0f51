// fwbench: one parameter file's job written to several target units at once, a writer for each.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fwbench/display.h"
#include "fwbench/options.h"
#include "fwbench/setup.h"
#include "fwbench/unit.h"

#ifndef FWRITER_VERSION
#error "FWRITER_VERSION is set by the build"
#endif

namespace {

using namespace fwbench;

constexpr int kStatusCannotStart = 2;

int fail(const std::string& why, int status = kStatusCannotStart)
{
    std::fprintf(stderr, "fwbench: %s\n", why.c_str());
    return status;
}

// Without FWRITER_DRIVE_<letter> a drive is the writer's current folder, the unit folder: every
// drive that is not wired already becomes fwbench's current folder, where the write-data and
// HEX files are. A drive wired to a relative folder is made whole for the same reason.
void wire_drives(const std::filesystem::path& folder)
{
    char name[] = "FWRITER_DRIVE_?";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        name[sizeof name - 2] = letter;
        const char* wired = std::getenv(name);
        const std::filesystem::path root = wired && *wired ? folder / wired : folder;
        ::setenv(name, root.c_str(), 1);
    }
}

class ResultFile {
public:
    bool open(const std::string& path, std::string& error)
    {
        if (path.empty())
            return true;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0)
            error = "cannot open the result file " + path + ": " + std::strerror(errno);
        return fd_ >= 0;
    }
    // One write for the whole line, so that the lines of two programs appending to the same file
    // never mix.
    void append(const std::string& line) const
    {
        if (fd_ < 0)
            return;
        const std::string whole = line + "\n";
        while (::write(fd_, whole.data(), whole.size()) < 0 && errno == EINTR) {
        }
    }
    ~ResultFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

class Run {
public:
    Run(std::vector<Unit> units, const ResultFile& results, Display& display)
        : units_(std::move(units)), results_(results), display_(display)
    {
    }
    std::vector<Unit>& units() { return units_; }
    bool interrupted() const { return interrupted_; }

    // Waits on the FIFOs and on the signals until every writer has ended.
    bool wait_all(int signals)
    {
        display_.update(units_, interrupted_);
        while (running() > 0) {
            std::vector<pollfd> fds{{signals, POLLIN, 0}};
            std::vector<size_t> which;
            for (size_t i = 0; i < units_.size(); ++i)
                if (units_[i].fifo >= 0) {
                    fds.push_back({units_[i].fifo, POLLIN, 0});
                    which.push_back(i);
                }
            if (::poll(fds.data(), fds.size(), display_.refresh_ms()) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            for (size_t k = 1; k < fds.size(); ++k)
                if (fds[k].revents != 0)
                    take_lines(units_[which[k - 1]]);
            if (fds[0].revents != 0)
                take_signals(signals);
            display_.update(units_, interrupted_);
        }
        return true;
    }

private:
    size_t running() const
    {
        return static_cast<size_t>(std::count_if(units_.begin(), units_.end(), [](const Unit& u) { return !u.ended; }));
    }

    void take_lines(Unit& unit)
    {
        for (const std::string& line : read_lines(unit)) {
            results_.append(line);
            take_line(unit, line);
        }
    }

    void take_signals(int signals)
    {
        signalfd_siginfo info{};
        while (::read(signals, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGCHLD)
                continue;
            // The first asks the writers to end (they put terminal and device back); a second
            // ends those that are still there.
            for (const Unit& unit : units_)
                if (!unit.ended && unit.pid > 0)
                    ::kill(unit.pid, interrupted_ ? SIGKILL : SIGTERM);
            interrupted_ = true;
        }
        // Signals of the same kind merge: every ended child is collected here.
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            for (Unit& unit : units_) {
                if (unit.pid != pid || unit.ended)
                    continue;
                take_lines(unit);  // the writer has closed its end: all its lines are there
                if (unit.fifo >= 0) {
                    ::close(unit.fifo);
                    unit.fifo = -1;
                }
                end_unit(unit, status);
                if (interrupted_ && unit.state == UnitState::failed)
                    unit.message = "stopped" + (unit.message.empty() ? "" : ": " + unit.message);
            }
        }
    }

    std::vector<Unit> units_;
    const ResultFile& results_;
    Display& display_;
    bool interrupted_ = false;
};

int exit_status(const std::vector<Unit>& units)
{
    if (std::any_of(units.begin(), units.end(), [](const Unit& u) { return u.state == UnitState::could_not_start; }))
        return kStatusCannotStart;
    if (std::all_of(units.begin(), units.end(), [](const Unit& u) { return u.state == UnitState::written; }))
        return 0;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    switch (parse_options(argc, argv, options, error)) {
    case ParseOutcome::help: std::fputs(help_text(), stdout); return 0;
    case ParseOutcome::version: std::printf("fwbench %s\n", FWRITER_VERSION); return 0;
    case ParseOutcome::error: return fail(error + " (see fwbench --help)");
    case ParseOutcome::run: break;
    }

    WriterJob job{"", "", kDefaultKeys};
    std::vector<DeviceArgument> devices;
    if (!find_writer(options.deliverable, job.program, error) ||
        !find_parameter_file(options.parameter_file, job.parameter_file, error) ||
        (!options.keys_file.empty() && !read_key_script(options.keys_file, job.keys, error)) ||
        !take_devices(options.devices, devices, error))
        return fail(error);
    ResultFile results;
    if (!results.open(options.result_file, error))
        return fail(error);

    std::error_code ec;
    wire_drives(std::filesystem::current_path(ec));
    std::string run_folder;
    if (!make_run_folder(run_folder, error))
        return fail(error);

    // SIGCHLD is taken through the signal file descriptor from before the first writer starts,
    // so that no ending is missed; each writer starts with no signal blocked.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signo);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0)
        return fail(std::string("cannot take signals: ") + std::strerror(errno), 1);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Unit> units(options.devices.size());
    for (size_t i = 0; i < units.size(); ++i) {
        units[i].label = devices[i].label;
        units[i].device = devices[i].device;
        units[i].folder = run_folder + "/" + std::to_string(i + 1);
        if (!start_unit(units[i], job, error)) {
            // Not the unit's fault: the run cannot be set up. The writers started go on alone.
            units[i].ended = true;
            units[i].state = UnitState::could_not_start;
            units[i].message = error;
        }
    }

    Display display(stdout, ::isatty(1) == 1);
    Run run(std::move(units), results, display);
    if (!run.wait_all(signal_fd))
        return fail(std::string("cannot wait for the writers: ") + std::strerror(errno), 1);
    display.print_summary(run.units(), run_folder);
    return run.interrupted() ? 1 : exit_status(run.units());
}
