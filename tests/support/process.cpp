/*
 * Starts programs, feeds and collects their standard streams, waits for their end and reads their
 * use of the processor from /proc. spawn does the fork and exec for a given set of descriptors,
 * and wait_pid reaps the child within a time limit. run_piped joins the two: it makes the pipes,
 * spawns, moves data in one poll loop until both outputs close, and then waits for the exit
 * status. SIGPIPE has to be ignored before that loop writes, or a program that closes its input
 * early would end the test process.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fwtest {

std::string ExitStatus::describe() const
{
    if (signalled)
        return "signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    return "exit " + std::to_string(code);
}

std::string bin_dir()
{
    // A variable that is set but empty counts as unset; then the folder compiled in is used, if
    // there is one, and otherwise the current folder.
    if (const char* dir = std::getenv("FW_BIN_DIR"); dir && *dir)
        return dir;
#ifdef FW_HARNESS_BIN_DIR
    return FW_HARNESS_BIN_DIR;
#else
    return ".";
#endif
}

std::string bin_path(const std::string& program)
{
    return bin_dir() + "/" + program;
}

std::string find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= lets an empty last entry count: for "/bin:" start becomes 5, equal to the size, and
    // the empty entry is searched as ".". An empty PATH gives "." in the same way.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return "";
}

namespace detail {

void ignore_sigpipe()
{
    // Holds for the whole process: a write to a pipe without a reader then fails with EPIPE, which
    // run_piped handles.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// An inherited variable is dropped when an addition has its name: with PATH=/bin inherited and
// PATH=/x added, the child gets PATH=/x alone.
std::vector<std::string> merged_environment(const EnvAdditions& additions)
{
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : additions)
            replaced = replaced || k == key;
        if (!replaced)
            result.push_back(entry);
    }
    for (const auto& [k, v] : additions)
        result.push_back(k + "=" + v);
    return result;
}

// errno is read before the first write, which could change it. _exit skips the exit handlers and
// stdio buffers copied from the parent, which would otherwise run or be written twice. 127 is also
// a shell's status for a command it cannot find.
[[noreturn]] void child_fail(const char* what)
{
    // Only async-signal-safe calls here: the parent may have threads.
    const char* reason = strerror(errno);
    (void)!write(2, "harness: ", 9);
    (void)!write(2, what, strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, strlen(reason));
    (void)!write(2, "\n", 1);
    _exit(127);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const EnvAdditions& env, const std::string& cwd,
            const ChildSetup& setup)
{
    if (argv.empty())
        throw std::runtime_error("spawn: empty argv");
    // Everything the child needs is prepared before the fork.
    std::string program = argv[0];
    // execve does not search PATH, so the name is resolved here, with the test's own PATH and not
    // one given in env. The child still sees argv[0] as it was written.
    if (program.find('/') == std::string::npos)
        if (std::string found = find_on_path(program); !found.empty())
            program = found;
    // child_env and child_argv only point into env_strings and argv, so neither may change before
    // the exec.
    std::vector<std::string> env_strings = merged_environment(env);
    std::vector<char*> child_argv, child_env;
    for (const auto& a : argv)
        child_argv.push_back(const_cast<char*>(a.c_str()));
    child_argv.push_back(nullptr);
    for (auto& e : env_strings)
        child_env.push_back(e.data());
    child_env.push_back(nullptr);
    // Bounds the fallback loop that closes descriptors; an unlimited or very large limit would
    // make it take too long.
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid > 0)
        return pid;

    // A blocked mask and ignored signals survive an exec, so without this the child would inherit
    // the SIGPIPE setting of ignore_sigpipe.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    // setsid comes first because only a session leader without a terminal can take one as its
    // controlling terminal.
    if (setup.controlling_tty >= 0) {
        if (setsid() < 0)
            child_fail("setsid");
        if (ioctl(setup.controlling_tty, TIOCSCTTY, 0) < 0)
            child_fail("TIOCSCTTY");
    }
    // A session leader cannot change its group, so this does not combine with controlling_tty.
    if (setup.own_process_group && setpgid(0, 0) < 0)
        child_fail("setpgid");
    if (setup.in >= 0 && dup2(setup.in, 0) < 0)
        child_fail("dup2");
    if (setup.out >= 0 && dup2(setup.out, 1) < 0)
        child_fail("dup2");
    if (setup.err >= 0 && dup2(setup.err, 2) < 0)
        child_fail("dup2");
    // Must follow the dup2 calls, whose sources may be above 2. A stray write end of a pipe left
    // open in the child could keep a reader from ever seeing the end. The loop serves kernels
    // without close_range.
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < max_fd; ++fd)
            close(fd);
    // Done before the exec, so a relative program path with a '/' is resolved from cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) < 0)
        child_fail("chdir");
    execve(program.c_str(), child_argv.data(), child_env.data());
    child_fail(program.c_str());
}

std::optional<ExitStatus> wait_pid(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A descriptor of the process, readable when it ends: the wait wakes at once, not at the
    // next poll of its status.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::optional<ExitStatus> result;
    for (;;) {
        int status = 0;
        // Asked before the time is checked, so even a zero timeout reports a child that has
        // already ended.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ExitStatus s;
            if (WIFSIGNALED(status)) {
                s.signalled = true;
                s.code = WTERMSIG(status);
            } else {
                s.code = WEXITSTATUS(status);
            }
            result = s;
            break;
        }
        // A child that was already reaped gives signal 0, which exited_with never accepts.
        if (r < 0 && errno != EINTR) {
            result = ExitStatus{true, 0};  // not our child any more
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Without a process descriptor the status is polled every 2 ms instead.
        if (process >= 0) {
            pollfd p{process, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (process >= 0)
        close(process);
    return result;
}

}  // namespace detail

ProcessResult run_piped(const std::vector<std::string>& argv, const std::string& input, const EnvAdditions& env,
                        const std::string& cwd, std::chrono::milliseconds timeout)
{
    detail::ignore_sigpipe();
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    detail::ChildSetup setup;
    setup.in = in_pipe[0];
    setup.out = out_pipe[1];
    setup.err = err_pipe[1];
    pid_t pid = detail::spawn(argv, env, cwd, setup);
    // The parent must drop its copies of the child's ends: while it held a write end, reading the
    // outputs would never reach their end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    int to_child = in_pipe[1];
    size_t written = 0;
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    } else {
        // A blocking write of a large input could wait for a child that is itself waiting for its
        // full output pipe to be read.
        fcntl(to_child, F_SETFL, fcntl(to_child, F_GETFL) | O_NONBLOCK);
    }
    int outs[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Ends when both outputs are closed, not when the program ends, so a process that inherited
    // them keeps the loop going up to the timeout.
    while (outs[0] >= 0 || outs[1] >= 0) {
        pollfd fds[3];
        // Built anew each round because finished streams drop out; an index of -1 marks a stream
        // that is not polled.
        int n = 0, idx_in = -1, idx_out[2] = {-1, -1};
        if (to_child >= 0) {
            fds[n] = {to_child, POLLOUT, 0};
            idx_in = n++;
        }
        for (int i = 0; i < 2; ++i)
            if (outs[i] >= 0) {
                fds[n] = {outs[i], POLLIN, 0};
                idx_out[i] = n++;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        int r = poll(fds, n, static_cast<int>(std::min<long>(left.count(), 100)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        // On POLLERR the write fails with EPIPE, and the rest of the input is then dropped.
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(to_child, input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();  // reader gone
            if (written == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // At the end of a stream poll may report POLLHUP alone; the read then returns 0 and
            // the descriptor is closed.
            if (idx_out[i] < 0 || !(fds[idx_out[i]].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(outs[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(outs[i]);
                outs[i] = -1;
            }
        }
    }
    if (to_child >= 0)
        close(to_child);
    for (int fd : outs)
        if (fd >= 0)
            close(fd);
    // A program may close its outputs and run on, so it gets the time that is left: 17 s if they
    // closed after 3 s of 20. The minimum of 100 ms leaves time to reap a program just killed in
    // the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = detail::wait_pid(pid, std::max(left, std::chrono::milliseconds(100)));
    if (!status) {
        // Reached when the program closed its outputs but did not end in time.
        kill(pid, SIGKILL);
        result.timed_out = true;
        status = detail::wait_pid(pid, 5s);
    }
    result.status = status.value_or(ExitStatus{true, SIGKILL});
    return result;
}

double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    // After the name: the state (field 3) ... utime (14) and stime (15), in clock ticks.
    std::istringstream fields(text.substr(name_end + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Adds up the threads listed now; those that have ended are no longer counted, so a later total
// can be smaller.
uint64_t process_wakeups(pid_t pid)
{
    uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        // rfind with position 0 matches only at the start of the line, which keeps the two counter
        // names apart.
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    closedir(dir);
    return total;
}

}  // namespace fwtest
