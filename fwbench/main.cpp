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
#include <optional>
#include <fstream>
#include <iterator>

#include "fwbench/display.h"
#include "fwbench/options.h"
#include "fwbench/report.h"
#include "fwbench/station.h"
#include "fwbench/station_db.h"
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
    // A name without a drive letter is looked for in the unit folder (the parameter file's copy,
    // the checksum file) and then here, as the writer run alone here finds it.
    ::setenv("FWRITER_APPEND", folder.c_str(), 1);
}

// The result file: every line a writer sends, and each unit's final record.
class ResultFile {
public:
    bool open(const std::string& path, std::string& error)
    {
        path_ = path;
        if (path.empty())
            return true;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0)
            error = "cannot open the result file " + path + ": " + std::strerror(errno);
        return fd_ >= 0;
    }
    // One write for the whole line, so that the lines of two programs appending to the same file
    // never mix. A line the file does not take whole (a full disk) is cut off again, so that the
    // next line starts on a line of its own, and its loss is said at once and counted.
    bool append(const std::string& line)
    {
        if (fd_ < 0)
            return true;
        const std::string whole = line + "\n";
        ssize_t wrote;
        while ((wrote = ::write(fd_, whole.data(), whole.size())) < 0 && errno == EINTR) {
        }
        if (wrote == static_cast<ssize_t>(whole.size()))
            return true;
        const int why = wrote < 0 ? errno : ENOSPC;
        if (wrote > 0) {
            // With O_APPEND the offset is the end of this write: its bytes are just before it.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            if (end < wrote || ::ftruncate(fd_, end - wrote) != 0)
                std::fprintf(stderr, "fwbench: cannot cut a torn line off the result file %s: %s\n", path_.c_str(),
                             std::strerror(errno));
        }
        ++lost_;
        std::fprintf(stderr, "fwbench: a record is lost: cannot write the result file %s: %s\n", path_.c_str(),
                     std::strerror(why));
        return false;
    }
    size_t lost() const { return lost_; }
    const std::string& path() const { return path_; }
    ~ResultFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    std::string path_;
    int fd_ = -1;
    size_t lost_ = 0;
};

// What the final records of a run share.
struct RunName {
    std::string run;        // the run folder's last part
    std::string paramfile;  // as given
    std::string deliverable;
};

class Run {
public:
    Run(std::vector<Unit> units, ResultFile& results, Display& display, RunName name)
        : units_(std::move(units)), results_(results), display_(display), name_(std::move(name))
    {
        // Units that ended before their writer ran get their final records first.
        for (const Unit& unit : units_)
            if (unit.ended)
                write_final(unit);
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

    void write_final(const Unit& unit)
    {
        FinalRecord record = final_record(unit, name_.run, name_.paramfile);
        if (record.deliverable.empty())
            record.deliverable = name_.deliverable;
        results_.append(final_record_line(record));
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
                end_unit(unit, status, interrupted_);
                write_final(unit);
            }
        }
    }

    std::vector<Unit> units_;
    ResultFile& results_;
    Display& display_;
    RunName name_;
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
    if (argc > 1 && std::strcmp(argv[1], "report") == 0)
        return report_main(argc - 1, argv + 1);
    Options options;
    std::string error;
    switch (parse_options(argc, argv, options, error)) {
    case ParseOutcome::help: std::fputs(help_text(), stdout); return 0;
    case ParseOutcome::version: std::printf("fwbench %s\n", FWRITER_VERSION); return 0;
    case ParseOutcome::error: return fail(error + " (see fwbench --help)");
    case ParseOutcome::run: break;
    }

    WriterJob job;
    job.keys = options.station ? kStationWriteKeys : kDefaultKeys;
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
    std::optional<StationSerial> serial;
    std::string serial_said;
    if (!options.serial.field.empty()) {
        serial.emplace();
        if (!prepare_station_serial(options.serial, job.parameter_file, *serial, serial_said, error))
            return fail(error);
    }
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

    if (options.station) {
        StationSettings station;
        station.job = job;
        for (const DeviceArgument& device : devices)
            station.slots.push_back({device.label, device.device});
        station.db_path = options.db_file.empty() ? kDefaultDbFile : options.db_file;
        station.run_folder = run_folder;
        if (options.count > 0)
            station.count = options.count;
        std::ifstream parameters(job.parameter_file, std::ios::binary);
        station.compare = has_line_72(std::string(std::istreambuf_iterator<char>(parameters), {}));
        station.terminal = ::isatty(1) == 1;
        station.append_result = [&results](const std::string& line) { return results.append(line); };
        station.serial = std::move(serial);
        if (station.serial)
            std::printf("fwbench: %s\n", serial_said.c_str());
        return run_station(station, signal_fd);
    }

    std::vector<Unit> units(options.devices.size());
    for (size_t i = 0; i < units.size(); ++i) {
        units[i].number = static_cast<int>(i) + 1;
        units[i].label = devices[i].label;
        units[i].device = devices[i].device;
        units[i].folder = run_folder + "/" + std::to_string(i + 1);
        if (!start_unit(units[i], job, error))
            not_started(units[i], error);  // not the unit's fault: the writers started go on alone
    }

    Display display(stdout, ::isatty(1) == 1);
    Run run(std::move(units), results, display,
            {std::filesystem::path(run_folder).filename(), options.parameter_file, options.deliverable});
    if (!run.wait_all(signal_fd))
        return fail(std::string("cannot wait for the writers: ") + std::strerror(errno), 1);
    display.print_summary(run.units(), run_folder);
    if (results.lost() > 0) {
        std::printf("%zu record%s lost: the result file %s did not take them\n", results.lost(),
                    results.lost() == 1 ? "" : "s", results.path().c_str());
        if (exit_status(run.units()) == 0)
            return 1;
    }
    return run.interrupted() ? 1 : exit_status(run.units());
}
