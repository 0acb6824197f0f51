#pragma once
// Putting the host back on every way out of the program.
//
// Each part of the machine that changes host state (terminal modes, serial device settings)
// registers a restore function once. They run, last registered first, at normal exit, at a
// fatal signal (SIGTERM, SIGHUP, SIGQUIT, and SIGINT when it is not ignored) and on
// machine_exit(). A restore function must be async-signal-safe and idempotent.

void restore_register(void (*restore)());
void restore_run_all();  // runs every restore function once

// Output that must reach its place before the program ends (the console's buffer): run by
// machine_exit() before the restore functions, never from a signal handler.
void restore_register_exit_flush(void (*flush)());

// Installs the handlers for the fatal signals; SIGINT is ignored for the run when asked.
void restore_install_signal_handlers(bool ignore_sigint);

[[noreturn]] void machine_exit(int status);  // restore, flush the console, exit
