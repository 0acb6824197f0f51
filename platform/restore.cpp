#include "platform/restore.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxRestores = 16;
void (*g_restores[kMaxRestores])();
std::atomic<int> g_count{0};
constexpr int kMaxFlushes = 4;
void (*g_flushes[kMaxFlushes])();
int g_flush_count = 0;

void run_at_exit()
{
    restore_run_all();
}

void on_fatal_signal(int sig)
{
    restore_run_all();
    // End as the signal would have ended the program, so the parent sees the real cause.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig);
}

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

void install(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kFatalSignals)
        sigaddset(&sa.sa_mask, other);  // one handler at a time
    sigaction(sig, &sa, nullptr);
}

bool inherited_ignored(int sig)
{
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

}  // namespace

void restore_register(void (*restore)())
{
    int n = g_count.load();
    for (int i = 0; i < n; ++i)
        if (g_restores[i] == restore)
            return;
    if (n == kMaxRestores) {
        static const char msg[] = "restore: too many restore functions\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    if (n == 0)
        atexit(run_at_exit);
    g_restores[n] = restore;
    g_count.store(n + 1);
}

void restore_register_exit_flush(void (*flush)())
{
    for (int i = 0; i < g_flush_count; ++i)
        if (g_flushes[i] == flush)
            return;
    if (g_flush_count < kMaxFlushes)
        g_flushes[g_flush_count++] = flush;
}

void restore_run_all()
{
    for (int i = g_count.load() - 1; i >= 0; --i)
        g_restores[i]();
}

void restore_install_signal_handlers(bool ignore_sigint)
{
    // A signal ignored by whoever started the program (nohup, a background job) stays ignored.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT})
        if (!inherited_ignored(sig))
            install(sig);
    if (ignore_sigint)
        signal(SIGINT, SIG_IGN);
    else if (!inherited_ignored(SIGINT))
        install(SIGINT);
}

void machine_exit(int status)
{
    for (int i = 0; i < g_flush_count; ++i)
        g_flushes[i]();
    fflush(nullptr);
    restore_run_all();
    // _exit: the machine's device threads may still run; tearing down static objects under them
    // is not safe, and everything that must be put back has been.
    _exit(status);
}
