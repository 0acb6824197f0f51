// fwtarget: a flash target on a serial line, for the writer's tests, demos and trials.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "sim/bench.h"
#include "sim/flash_file.h"
#include "sim/frame_log.h"
#include "sim/line.h"
#include "sim/line_noise.h"
#include "sim/options.h"
#include "sim/serve.h"
#include "sim/status_line.h"
#include "sim/target.h"

#ifndef FWRITER_VERSION
#error "FWRITER_VERSION is set by the build"
#endif

namespace {

// Set in on_signal and handed to serve through ServeControl. They are atomics because a signal can
// arrive between any two instructions.
std::atomic<bool> stop_requested{false};
std::atomic<bool> power_cycle_requested{false};
std::atomic<bool> save_requested{false};
// on_signal writes to [1], and serve gets [0] as wake_fd, so a signal also shows up as a readable
// descriptor.
int wake_pipe[2] = {-1, -1};

void on_signal(int signo)
{
    // The interrupted code may be about to look at its own errno.
    const int saved = errno;
    if (signo == SIGUSR1)
        power_cycle_requested.store(true);
    else if (signo == SIGUSR2)
        save_requested.store(true);
    else
        stop_requested.store(true);
    // The flag is set before the byte goes out, so whoever wakes on the pipe finds it. The pipe is
    // non-blocking: when it is full the write fails at once, and the bytes already in it still
    // wake the reader.
    const char mark = 1;
    (void)!::write(wake_pipe[1], &mark, 1);
    errno = saved;
}

bool install_signals()
{
    // The pipe comes before the handlers, since on_signal writes to it.
    if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    // sa_flags stays 0, without SA_RESTART, so a blocking call such as read may end with EINTR
    // when a signal comes.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
        if (sigaction(signo, &action, nullptr) != 0)
            return false;
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "fwtarget: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace fwsim;
    Options options;
    std::string error;
    switch (parse_options(argc, argv, options, error)) {
    case ParseOutcome::help: std::fputs(help_text(), stdout); return 0;
    case ParseOutcome::version: std::printf("fwtarget %s\n", FWRITER_VERSION); return 0;
    case ParseOutcome::error:
        std::fprintf(stderr, "fwtarget: %s\nTry 'fwtarget --help' for the options.\n", error.c_str());
        return 2;
    case ParseOutcome::run: break;
    }

    Flash flash(options.flash_size, options.erase_block);
    if (!options.flash_file.empty()) {
        error = load_flash(flash, options.flash_file);
        if (!error.empty())
            return fail(error);
    }
    FrameLog log;
    if (!options.log_file.empty()) {
        error = log.open(options.log_file);
        if (!error.empty())
            return fail(error);
    }
    // The handlers are in place before the path is printed: a script that has read the path may
    // send signals straight away.
    if (!install_signals())
        return fail("cannot set up the signal handlers");

    std::unique_ptr<Line> line =
        options.pty ? open_pty_line(options.line, error) : open_device_line(options.device, options.line, error);
    if (!line)
        return fail(error);
    if (options.received_noise.any() || options.sent_noise.any())
        line = noisy_line(std::move(line), options.received_noise, options.sent_noise, options.faults.seed);
    std::printf("%s\n", line->peer_path().c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a waiting script
    // would not get the path yet.
    std::fflush(stdout);

    Target target(flash, options.timing, options.faults, Clock::now(), options.supply);
    // The callback holds log by reference; log is declared before target and so outlives it.
    target.on_rx([&log](RxFate fate, std::span<const std::uint8_t> bytes) { log.received(fate, bytes); });
    int status_code = 0;
    std::optional<Bench> bench;
    if (options.supply.numbered) {
        bench.emplace(target, flash, options.flash_file, log);
        bench->start();
    }
    {
        // The inner block destroys status before the saving below prints its messages.
        StatusLine status(!options.quiet);
        ServeControl control;
        control.stop = &stop_requested;
        control.power_cycle = &power_cycle_requested;
        control.wake_fd = wake_pipe[0];
        // SIGUSR2: the flash file now, for a test that looks at the flash between two runs; on a
        // bench, a new unit.
        control.save_flash = &save_requested;
        if (bench) {
            control.on_swap = [&] { bench->swap(Clock::now()); };
            control.on_save = control.on_swap;
        } else {
            control.on_save = [&] {
                const std::string why = options.flash_file.empty() ? std::string("no flash file given")
                                                                   : save_flash(flash, options.flash_file);
                std::printf("%s\n", why.empty() ? "flash saved" : ("flash not saved: " + why).c_str());
                std::fflush(stdout);
            };
        }
        if (serve(*line, target, options.line, log, status, control) == ServeEnd::line_gone) {
            // Ends the status line first, as both go to standard error.
            status.finish();
            std::fprintf(stderr, "fwtarget: the line %s is gone\n", line->peer_path().c_str());
            status_code = 1;
        }
    }
    line.reset();  // puts a real device's modes back
    if (bench) {
        if (const std::uint32_t lost = bench->stop(); lost > 0)
            status_code = fail("the flash of " + std::to_string(lost) + " unit(s) was not saved");
    } else if (!options.flash_file.empty()) {
        // Runs after a lost line too, so the flash contents are still written although the exit
        // status is 1.
        error = save_flash(flash, options.flash_file);
        if (!error.empty())
            status_code = fail(error);
    }
    return status_code;
}
