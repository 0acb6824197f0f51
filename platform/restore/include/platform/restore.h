#pragma once
// Putting the host back on every way out of the program, and for the time it is stopped.
//
// Each part of the machine that changes host state (terminal modes, serial device settings)
// registers a restore function once. They run, last registered first, at normal exit, at a
// fatal signal (SIGTERM, SIGHUP, SIGQUIT, and SIGINT when it is not ignored) and on
// restore_exit(). A restore function must be async-signal-safe and idempotent.
//
// Every handler runs on the main flow: the machine's own threads are started with the handled
// signals blocked (HandledSignalsBlocked).
#include <signal.h>

void restore_register(void (*restore)());
void restore_run_all();  // runs every restore function once

// Output that must reach its place before the program ends (the console's buffer): run by
// restore_exit() before the restore functions, never from a signal handler.
void restore_register_exit_flush(void (*flush)());

// Installs the handlers for the fatal signals; SIGINT is ignored for the run when asked.
void restore_install_signal_handlers(bool ignore_sigint);

// The stop signal (Ctrl-Z at the terminal, SIGTSTP): `leave` puts back what the shell must find
// while the program is stopped, the program stops, and `take_back` runs when it continues
// (SIGCONT, in the foreground or the background). Installed at once, unless whoever started the
// program ignores SIGTSTP; one pair, set once. Both must be async-signal-safe.
void restore_register_stop(void (*leave)(), void (*take_back)());

// While one lives, the calling thread blocks the signals handled here; a thread started
// meanwhile inherits that and keeps them off for its whole life.
class HandledSignalsBlocked {
public:
    HandledSignalsBlocked();
    ~HandledSignalsBlocked();
    HandledSignalsBlocked(const HandledSignalsBlocked&) = delete;
    HandledSignalsBlocked& operator=(const HandledSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

[[noreturn]] void restore_exit(int status);  // restore, flush the console, exit
