#pragma once
// A job-control shell in a pseudo-terminal, for what an operator does at a terminal with a
// program in the foreground: the stop key (Ctrl-Z), fg and bg.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/pty_session.h"

namespace fwtest {

inline constexpr const char* kJobShellPrompt = "JOBSHELL$ ";

// The job-control shells found here, each as its command line: dash, which leaves the terminal's
// modes to the programs it runs, and bash without its start-up files, line editing and history,
// which puts its own modes back when a job stops.
std::vector<std::vector<std::string>> job_shells();

// Starts `shell` in `session` with `env` added to its environment (so to the programs it runs),
// in `cwd` (empty: the current folder), and waits for its first prompt; false when it did not come.
bool start_job_shell(PtySession& session, const std::vector<std::string>& shell, const EnvAdditions& env = {},
                     const std::string& cwd = {});

// Types a command line and Enter at the shell.
void type_command(PtySession& session, const std::string& command_line);

enum class StopBy { stop_key, kill_tstp };
enum class ContinueBy { fg, bg_then_fg };

// Stops the program running in the foreground of the job shell in `session` and continues it in
// the foreground again. "" when the terminal was the shell's while the program was stopped (its
// modes as at the start, the cursor shown) and the program's again after (key mode, the cursor
// hidden again); otherwise what was wrong.
std::string stop_and_continue(PtySession& session, StopBy stop, ContinueBy next);

// The processes whose parent is `parent`.
std::vector<pid_t> child_processes(pid_t parent);
// The state letter of a process (R, S, T...), or 0 when it is gone.
char process_state(pid_t pid);

}  // namespace fwtest
