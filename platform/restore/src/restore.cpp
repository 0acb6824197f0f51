#include "platform/restore.h"

#include <errno.h>
#include <pthread.h>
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
void (*g_stop_leave)() = nullptr;
void (*g_stop_take_back)() = nullptr;

constexpr int kHandledSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP};

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandledSignals)
        sigaddset(&set, sig);
    return set;
}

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

// Stops the program as the default action would, with the host handed back meanwhile.
void on_stop_signal(int)
{
    const int saved_errno = errno;
    g_stop_leave();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &dfl, &ours);
    sigset_t unblock, before;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &unblock, &before);
    raise(SIGTSTP);
    // Continued. A further stop waits until this one has taken the host back. The terminal's stop
    // of a program in the background that sets its modes (SIGTTOU) must not be blocked, whatever
    // mask the handler was called with: blocked, it would let the modes be set under the shell.
    sigset_t taking_back = before;
    sigaddset(&taking_back, SIGTSTP);
    sigdelset(&taking_back, SIGTTOU);
    sigprocmask(SIG_SETMASK, &taking_back, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    g_stop_take_back();
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_mask = handled_signals();  // one handler at a time
    sa.sa_flags = flags;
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
            install(sig, on_fatal_signal, 0);
    if (ignore_sigint)
        signal(SIGINT, SIG_IGN);
    else if (!inherited_ignored(SIGINT))
        install(SIGINT, on_fatal_signal, 0);
}

void restore_register_stop(void (*leave)(), void (*take_back)())
{
    if (g_stop_leave || inherited_ignored(SIGTSTP))
        return;
    g_stop_leave = leave;
    g_stop_take_back = take_back;
    // SA_RESTART: the main flow's reads and writes go on after the continue as if nothing was.
    install(SIGTSTP, on_stop_signal, SA_RESTART);
}

HandledSignalsBlocked::HandledSignalsBlocked()
{
    const sigset_t handled = handled_signals();
    pthread_sigmask(SIG_BLOCK, &handled, &previous_);
}

HandledSignalsBlocked::~HandledSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void restore_exit(int status)
{
    for (int i = 0; i < g_flush_count; ++i)
        g_flushes[i]();
    fflush(nullptr);
    restore_run_all();
    // _exit: the machine's device threads may still run; tearing down static objects under them
    // is not safe, and everything that must be put back has been.
    _exit(status);
}
