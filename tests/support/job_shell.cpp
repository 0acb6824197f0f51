/*
 * Drives a job-control shell and judges a stop and continue from three sides: the process state in
 * /proc, the terminal's modes, and the cursor sequences in the raw output. The shell is started
 * first with a known prompt, because the later steps wait for that text to learn that the shell
 * has the terminal back. The stop check expects one program to be running already and returns a
 * description at the first thing that is wrong.
 */
#include "support/job_shell.h"

#include <dirent.h>
#include <signal.h>
#include <termios.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace fwtest {

namespace {

constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";

// The fields of /proc/<pid>/stat after the command name: the state, then the parent.
bool read_stat(pid_t pid, char& state, pid_t& parent)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // In "12 (a) b) S 1" the last parenthesis is the one before the state, so S and 1 are read.
    const size_t name_end = line.rfind(')');  // the name may hold spaces and parentheses
    if (name_end == std::string::npos)
        return false;
    std::istringstream rest(line.substr(name_end + 1));
    return static_cast<bool>(rest >> state >> parent);
}

std::string screen_end(const PtySession& session)
{
    const std::string s = session.screen();
    return "\nscreen ends: " + s.substr(s.size() > 300 ? s.size() - 300 : 0);
}

}  // namespace

std::vector<std::vector<std::string>> job_shells()
{
    std::vector<std::vector<std::string>> shells;
    if (!find_on_path("dash").empty())
        shells.push_back({"dash", "-i"});
    if (!find_on_path("bash").empty())
        shells.push_back({"bash", "--norc", "--noprofile", "--noediting", "-i"});
    return shells;
}

bool start_job_shell(PtySession& session, const std::vector<std::string>& shell, const EnvAdditions& env,
                     const std::string& cwd)
{
    EnvAdditions all_env = env;
    all_env.emplace_back("PS1", kJobShellPrompt);
    all_env.emplace_back("HISTFILE", "");
    all_env.emplace_back("ENV", "");  // dash reads no start-up file
    session.start(shell, all_env, cwd);
    return session.wait_for(kJobShellPrompt, 10s);
}

void type_command(PtySession& session, const std::string& command_line)
{
    session.send(command_line + "\r");
}

std::string stop_and_continue(PtySession& session, StopBy stop, ContinueBy next)
{
    // Taken before the stop, as this pid is followed through all later checks; with two children
    // it would be unclear which one to follow.
    const std::vector<pid_t> children = child_processes(session.pid());
    if (children.size() != 1)
        return "the shell runs " + std::to_string(children.size()) + " programs, not one";
    const pid_t program = children[0];

    // Marked before the stop is sent, so that a prompt already on the screen cannot satisfy the
    // wait.
    size_t from = session.mark();
    // The key's byte goes through the terminal, while kill signals just this one process.
    if (stop == StopBy::stop_key)
        session.send("\x1a");
    else
        ::kill(program, SIGTSTP);
    if (!session.wait_for(kJobShellPrompt, 5s, from))
        return "no prompt after the stop" + screen_end(session);
    if (process_state(program) != 'T')
        return std::string("the program is not stopped but in state ") + process_state(program);
    const termios stopped = session.terminal_modes();
    if (!same_modes(session.initial_modes(), stopped))
        return "while stopped, the modes are " + describe_modes(stopped) + ", not the shell's " +
               describe_modes(session.initial_modes());
    std::string raw = session.raw();
    // The last show must come after the last hide. A program that never hid the cursor gives npos
    // for the hide, the largest size_t, and so fails here too.
    const size_t shown = raw.rfind(kShowCursor);
    if (shown == std::string::npos || shown < raw.rfind(kHideCursor))
        return "the cursor stays hidden while the program is stopped";

    if (next == ContinueBy::bg_then_fg) {
        from = session.mark();
        type_command(session, "bg");
        if (!session.wait_for(kJobShellPrompt, 5s, from))
            return "no prompt after bg" + screen_end(session);
        // The shell has continued it; it stops again when it takes the terminal back.
        if (!wait_until([&] { return process_state(program) == 'T'; }, 5s))
            return std::string("in the background the program is in state ") + process_state(program);
    }

    type_command(session, "fg");
    // The search starts at the show sequence of the stop, so the hide from before the stop cannot
    // count as the new one.
    if (!wait_until([&] { return session.raw().find(kHideCursor, shown) != std::string::npos; }, 5s))
        return "the cursor is not hidden again after fg (state " + std::string(1, process_state(program)) + ")" +
               screen_end(session);
    // Read only after the cursor is hidden again, which shows that the program has resumed its
    // screen. Key mode needs both flags off; either one left on is reported.
    const termios continued = session.terminal_modes();
    if (continued.c_lflag & (ICANON | ECHO))
        return "after fg the modes are " + describe_modes(continued) + ", not key mode";
    return "";
}

std::vector<pid_t> child_processes(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        // /proc also lists names such as "self"; strtol stops at their first letter, so *end is
        // not the terminator and they are passed over.
        const long pid = std::strtol(entry->d_name, &end, 10);
        char state = 0;
        pid_t its_parent = 0;
        // A process may end between the listing and the read; read_stat then fails and the entry
        // is skipped.
        if (*end == '\0' && pid > 0 && read_stat(static_cast<pid_t>(pid), state, its_parent) && its_parent == parent)
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

char process_state(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return read_stat(pid, state, parent) ? state : 0;
}

}  // namespace fwtest
