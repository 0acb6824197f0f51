// soak RUNS [SEED]: the long form of the soak test; prints a line per run and the figures.
// Exit status 0 when every run was as it must be.
// SIGINT, SIGTERM and SIGHUP end it after the run under way, so that its writer and simulator are
// ended and their folder removed on the way out; a second signal ends it at once.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "soak/soak.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::atoi(argv[1]) <= 0) {
        std::cerr << "usage: soak RUNS [SEED]\n";
        return 2;
    }
    // Blocked before any thread or child starts: the signals come to the waiting thread only
    // (every child starts with none blocked).
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signo);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    static std::atomic<bool> stop{false};
    std::thread([signals] {
        for (int signo = 0; sigwait(&signals, &signo) == 0;) {
            if (stop)
                std::_Exit(128 + signo);
            std::cerr << "soak: stopping after the run under way (a second signal stops at once)\n";
            stop = true;
        }
    }).detach();

    fwsoak::SoakOptions options;
    options.stop = &stop;
    options.runs = std::atoi(argv[1]);
    options.runs_per_session = 25;
    if (argc == 3)
        options.seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    options.progress = &std::cout;
    const fwsoak::SoakFigures figures = fwsoak::run_soak(options);
    figures.print(std::cout);
    return figures.clean() ? 0 : 1;
}
