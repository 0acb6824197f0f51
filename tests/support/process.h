#pragma once
// Starting and waiting for programs under test.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fwtest {

using namespace std::chrono_literals;

// Variables added to (or replacing in) the test's own environment for the started program.
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

struct ExitStatus {
    bool signalled = false;  // ended by a signal
    int code = 0;            // the exit status, or the signal number when signalled
    bool exited_with(int status) const { return !signalled && code == status; }
    bool killed_by(int sig) const { return signalled && code == sig; }
    std::string describe() const;  // "exit 0", "signal 15 (Terminated)"
};

// The full path of `name` found in PATH, or "" when no such program is there.
std::string find_on_path(const std::string& name);

// Where the built programs are (the build's bin folder); bin_path("fwtarget") is a full path.
std::string bin_dir();
std::string bin_path(const std::string& program);

// The processor time a running process has used so far (user and system, all its threads), as
// /proc counts it; -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);
// How often the threads of a running process have been switched in so far (voluntary and
// forced context switches, all its threads), as /proc counts it.
uint64_t process_wakeups(pid_t pid);

// The result of run_piped: the program's standard output and error, and how it ended.
struct ProcessResult {
    ExitStatus status;
    bool timed_out = false;  // killed with SIGKILL after the time-out
    std::string out;
    std::string err;
};

// Runs a program with `input` on a pipe as its standard input (closed after the last byte, so
// the program then sees the end of input) and collects what it writes. Never blocks on a full
// pipe. Ends the program with SIGKILL when it runs past `timeout`.
ProcessResult run_piped(const std::vector<std::string>& argv, const std::string& input, const EnvAdditions& env = {},
                        const std::string& cwd = {}, std::chrono::milliseconds timeout = 20s);

namespace detail {
// What the child's standard file descriptors become; -1 leaves one as it is.
struct ChildSetup {
    int in = -1, out = -1, err = -1;
    int controlling_tty = -1;  // made the controlling terminal of a new session when >= 0
    // In a process group of its own in this session, whose parent (the test) is outside it: the
    // group is not orphaned, so the stop signals stop the child as at a job-control shell.
    bool own_process_group = false;
};
// Forks and executes argv (searched in PATH when it has no '/'); throws std::runtime_error when
// the fork fails. The child starts with every signal at its default and none blocked.
pid_t spawn(const std::vector<std::string>& argv, const EnvAdditions& env, const std::string& cwd,
            const ChildSetup& setup);
// Waits up to `timeout` for the child to end; nullopt when it is still running.
std::optional<ExitStatus> wait_pid(pid_t pid, std::chrono::milliseconds timeout);
void ignore_sigpipe();
}  // namespace detail

}  // namespace fwtest
