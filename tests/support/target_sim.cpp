/*
 * Starts the simulator with its output and errors on one pipe and learns from the first line which
 * pseudo-terminal it serves. A reader thread fills output_ until the pipe ends and then sets
 * reader_done_; the constructor watches both under mutex_ until the line, the end or the deadline
 * comes. The reader ends with the pipe, so the process has to be ended before the thread is
 * joined.
 */
#include "support/target_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace fwtest {

TargetSim::TargetSim(const std::vector<std::string>& extra_args, const EnvAdditions& env, const std::string& program,
                     std::chrono::milliseconds startup_timeout)
{
    std::vector<std::string> argv{program.empty() ? bin_path("fwtarget") : program, "--pty"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    detail::ChildSetup setup;
    setup.in = null_in;
    setup.out = out_pipe[1];
    setup.err = out_pipe[1];
    try {
        pid_ = detail::spawn(argv, env, {}, setup);
    } catch (...) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (null_in >= 0)
            close(null_in);
        throw;
    }
    // With the test's copy of the write end closed, the reader sees the end of the pipe once the
    // simulator's own copies are gone.
    close(out_pipe[1]);
    if (null_in >= 0)
        close(null_in);
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { reader_loop(out_fd_); });

    auto deadline = std::chrono::steady_clock::now() + startup_timeout;
    std::string failure;
    for (;;) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The line is looked for before the end of output, so a path from a program that has
            // already ended still counts.
            size_t nl = output_.find('\n');
            if (nl != std::string::npos) {
                pty_path_ = output_.substr(0, nl);
                if (!pty_path_.empty() && pty_path_.back() == '\r')
                    pty_path_.pop_back();
                if (pty_path_.empty() || pty_path_[0] != '/')
                    failure = "fwtarget's first line is not a path: " + output_;
                break;
            }
            ended = reader_done_;
            if (ended || std::chrono::steady_clock::now() >= deadline) {
                failure = "fwtarget gave no pseudo-terminal path; its output: " + output_;
                break;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    if (!failure.empty()) {
        // The destructor does not run for a constructor that throws.
        kill(pid_, SIGKILL);
        detail::wait_pid(pid_, 5s);
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        close(out_fd_);
        out_fd_ = -1;
        throw std::runtime_error(failure);
    }
}

TargetSim::~TargetSim()
{
    stop();
    if (reader_.joinable())
        reader_.join();
    if (out_fd_ >= 0)
        close(out_fd_);
}

void TargetSim::reader_loop(int fd)
{
    char buf[4096];
    for (;;) {
        // Read without the lock, so output() and the constructor are not blocked while the
        // simulator is silent.
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (got <= 0) {
            reader_done_ = true;
            return;
        }
        output_.append(buf, static_cast<size_t>(got));
    }
}

bool TargetSim::running()
{
    if (pid_ <= 0)
        return false;
    if (!exit_)
        exit_ = detail::wait_pid(pid_, std::chrono::milliseconds(0));
    return !exit_;
}

std::string TargetSim::output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t nl = output_.find('\n');
    // "/dev/pts/5\nready\n" gives "ready\n"; without a complete first line the result is empty.
    return nl == std::string::npos ? std::string() : output_.substr(nl + 1);
}

std::optional<ExitStatus> TargetSim::stop(std::chrono::milliseconds timeout, int signo)
{
    if (pid_ <= 0)
        return std::nullopt;
    // A second call, or one after running() saw the end, sends no signal and returns the stored
    // status. When SIGKILL was needed, the status is the one that followed it, after up to 5 s
    // more.
    if (!exit_) {
        kill(pid_, signo);
        exit_ = detail::wait_pid(pid_, timeout);
        if (!exit_) {
            kill(pid_, SIGKILL);
            exit_ = detail::wait_pid(pid_, 5s);
        }
    }
    return exit_;
}

}  // namespace fwtest
