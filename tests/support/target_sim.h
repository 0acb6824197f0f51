#pragma once
// The target simulator, started for one test: `fwtarget --pty [options]`.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace fwtest {

class TargetSim {
public:
    // Starts the simulator (bin_path("fwtarget") unless `program` is given) with --pty and the
    // extra options, and waits for the first line of its output: the path of the pseudo-terminal
    // that the writer opens as COM1. Throws std::runtime_error when it does not come in time.
    explicit TargetSim(const std::vector<std::string>& extra_args = {}, const EnvAdditions& env = {},
                       const std::string& program = {}, std::chrono::milliseconds startup_timeout = 10s);
    ~TargetSim();  // stop()
    TargetSim(const TargetSim&) = delete;
    TargetSim& operator=(const TargetSim&) = delete;

    const std::string& pty_path() const { return pty_path_; }
    pid_t pid() const { return pid_; }
    bool running();
    // Everything it wrote after the first line, standard output and error together.
    std::string output() const;
    // Ends it with `signo` (SIGKILL when it does not end in time); how it ended.
    std::optional<ExitStatus> stop(std::chrono::milliseconds timeout = 5s, int signo = SIGTERM);

private:
    void reader_loop(int fd);

    pid_t pid_ = -1;
    std::string pty_path_;
    std::optional<ExitStatus> exit_;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;  // everything read, the first line included
    bool reader_done_ = false;
};

}  // namespace fwtest
