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

// The floor program (fwfloor ARGS... SECONDS) running beside the writer while this lives, so that
// both are measured over the same moments of a shared machine (one after the other, the figures
// of the two drift apart by a fifth and more). Its far end's process is left out, as the writer's
// far end is.
class FloorRun {
public:
    FloorRun(const std::vector<std::string>& args, std::chrono::seconds at_most)
    {
        const std::string program = std::string(FW_BIN_DIR) + "/fwfloor";
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(std::to_string(at_most.count()));
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (std::string& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(program.c_str(), raw.data());
            _exit(127);
        }
    }
    ~FloorRun() { stop(); }
    FloorRun(const FloorRun&) = delete;
    FloorRun& operator=(const FloorRun&) = delete;

    pid_t pid() const { return pid_; }
    // Ends it; whether it ran well to here (it ends with status 0 when asked to stop).
    bool stop()
    {
        if (pid_ <= 0)
            return ran_well_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ran_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return ran_well_;
    }

private:
    pid_t pid_ = -1;
    bool ran_well_ = false;
};

struct SideBySide {
    Use writer, floor;
    double ratio() const { return floor.share > 0 ? writer.share / floor.share : -1; }
};

// The writer's use and the floor's over the same `window`, after `settle`.
inline SideBySide measure_side_by_side(pid_t writer, pid_t floor, std::chrono::milliseconds window,
                                       std::chrono::milliseconds settle = std::chrono::milliseconds(300))
{
    std::this_thread::sleep_for(settle);
    const ProcSample w0 = sample_process(writer), f0 = sample_process(floor);
    std::this_thread::sleep_for(window);
    const ProcSample w1 = sample_process(writer), f1 = sample_process(floor);
    return {use_between(w0, w1), use_between(f0, f1)};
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
