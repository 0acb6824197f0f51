#pragma once
// A process's processor time and wake-ups over a window, read from /proc (the time each of its
// threads has run, and their voluntary context switches by thread name), and the floor program
// (bench/floor) measured the same way, so that a writer's use is stated as a ratio to what this
// machine needs at the least for the same job in the same run. Optionally with a busy loop on
// every other core.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace bench {

struct ProcSample {
    double cpu = 0;                              // seconds, all threads living at the sample
    std::map<std::string, uint64_t> wakeups;     // voluntary switches by thread name
    std::chrono::steady_clock::time_point at{};
};

inline ProcSample sample_process(pid_t pid)
{
    ProcSample s;
    s.at = std::chrono::steady_clock::now();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = tasks + "/" + e->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            if (std::string(e->d_name) == std::to_string(pid))
                name = "main";
            // The time run, in nanoseconds (utime and stime count only whole clock ticks).
            unsigned long long ran = 0;
            std::ifstream(task + "/schedstat") >> ran;
            s.cpu += static_cast<double>(ran) * 1e-9;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    s.wakeups[name] += std::stoull(line.substr(line.find(':') + 1));
        }
        closedir(dir);
    }
    return s;
}

struct Use {
    double share = 0;                          // of one core
    double wakeups = 0;                        // a second, all threads
    std::map<std::string, double> by_thread;   // a second
};

inline Use use_between(const ProcSample& a, const ProcSample& b)
{
    Use u;
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    if (wall <= 0)
        return u;
    u.share = (b.cpu - a.cpu) / wall;
    for (const auto& [name, n] : b.wakeups) {
        const auto before = a.wakeups.find(name);
        const double per_s = static_cast<double>(n - (before == a.wakeups.end() ? 0 : before->second)) / wall;
        u.by_thread[name] = per_s;
        u.wakeups += per_s;
    }
    return u;
}

// "1,408 wake-ups/s (main 971, fw-irq 243, fw-com1 194)"
inline std::string describe_wakeups(const Use& u)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.0f wake-ups/s (", u.wakeups);
    std::string out = text;
    bool first = true;
    for (const auto& [name, n] : u.by_thread) {
        std::snprintf(text, sizeof text, "%s%s %.0f", first ? "" : ", ", name.c_str(), n);
        out += text;
        first = false;
    }
    return out + ")";
}

// "1.27 %, 1,408 wake-ups/s (main 971, fw-irq 243, fw-com1 194)"
inline std::string describe(const Use& u)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%, ", 100 * u.share);
    return text + describe_wakeups(u);
}

// The use of `pid` over `window`, after `settle`.
inline Use measure_process(pid_t pid, std::chrono::milliseconds window,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(300))
{
    std::this_thread::sleep_for(settle);
    const ProcSample a = sample_process(pid);
    std::this_thread::sleep_for(window);
    return use_between(a, sample_process(pid));
}

// The floor program (fwfloor ARGS...) run for `window` after a settling moment: its use, the far
// end's process left out as the writer's far end is. A negative share when it could not run.
inline Use measure_floor(const std::vector<std::string>& args, std::chrono::milliseconds window)
{
    const std::string program = std::string(FW_BIN_DIR) + "/fwfloor";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(std::chrono::duration<double>(window).count() + 5));
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(program.c_str(), raw.data());
        _exit(127);
    }
    if (pid < 0) {
        Use none;
        none.share = -1;
        return none;
    }
    Use u = measure_process(pid, window);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        u.share = -1;
    return u;
}

// A busy loop on every core but one, while it lives (processes of their own, so that they count
// in nobody's processor time).
class BusyOtherCores {
public:
    explicit BusyOtherCores(bool on)
    {
        if (!on)
            return;
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 1; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0)
                for (volatile unsigned long n = 0;;)
                    n = static_cast<unsigned long>(n) + 1;
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyOtherCores()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    BusyOtherCores(const BusyOtherCores&) = delete;
    BusyOtherCores& operator=(const BusyOtherCores&) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace bench
