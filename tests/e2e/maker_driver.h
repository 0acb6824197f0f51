#pragma once
// Drives menu item 5 of a built deliverable through pipes, as a script on its standard input,
// shared by the write-data maker's end-to-end test and benchmark.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace maker_test {

// A pseudo-terminal that stands in for COM1 while item 5 runs (the maker does not use the
// line, but the program opens it at start). The master stays open for the run.
class IdleCom1 {
public:
    IdleCom1()
    {
        int slave = -1;
        char name[256];
        if (openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
            path_ = name;
            ::close(slave);
        }
    }
    ~IdleCom1()
    {
        if (master_ >= 0)
            ::close(master_);
    }
    IdleCom1(const IdleCom1&) = delete;
    IdleCom1& operator=(const IdleCom1&) = delete;
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

struct RunResult {
    bool finished = false;  // item 5 ended with its ESC wait and the program ended after item 8
    std::string output;     // everything the program wrote (control sequences included)
    std::string error;      // what went wrong in the driver
    int status = -1;        // exit status (-1: killed or not ended)
    double seconds = 0;     // start to end of the process
    double item_seconds = 0;  // the item: from its keys typed at the menu to its ESC wait shown
};

// The ESC wait that closes every outcome of item 5 (code 45, 4, 5, 46 or 55).
inline constexpr const char* kEscWait = "(Return to Menu with ESC key.)";

// The last line of the menu: the program reads its choice from here on (keys typed earlier
// are taken by the key tests of the parameter file reader).
inline constexpr const char* kMenuPrompt = "Select Number\n";

// Where the keys come from: a script on pipes, or a terminal (a pseudo-terminal that this
// driver reads as a terminal emulator would, typing Enter as a carriage return).
enum class Input { script, terminal };

// Starts `program par_arg` in `cwd` with `env` added; when the menu shows, types "5" and Enter,
// then `name_keys` at the file-name entry (a line feed in them is Enter); once the ESC wait
// shows, ESC, then "8" and Enter. Before the ESC wait the input stays open and quiet, so the
// maker sees no key while it runs.
inline RunResult run_item5(const std::string& program, const std::string& par_arg,
                           const std::string& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           std::string name_keys, std::chrono::milliseconds timeout,
                           Input input = Input::script)
{
    RunResult result;
    const bool terminal = input == Input::terminal;
    const std::string enter = terminal ? "\r" : "\n";
    if (terminal)
        for (char& c : name_keys)
            if (c == '\n')
                c = '\r';
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    int master = -1;
    if (!terminal && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
        result.error = "pipe failed";
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid < 0) {
        result.error = "fork failed";
        return result;
    }
    if (pid == 0) {
        if (!terminal) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
        }
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execl(program.c_str(), program.c_str(), par_arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (terminal) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
        in[1] = master;
        out[0] = master;
    } else {
        ::close(in[0]);
        ::close(out[1]);
    }
    int to_child = in[1];
    // A terminal shows each line end as CR LF.
    const std::string menu_prompt = terminal ? "Select Number\r\n" : kMenuPrompt;
    bool sent_item = false;
    auto item_start = start;
    bool sent_esc = false;
    bool sent_end = false;
    const auto deadline = start + timeout;
    size_t searched = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.error = "timed out";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;  // the program ended
        result.output.append(buf, static_cast<size_t>(n));
        const size_t from = searched > 40 ? searched - 40 : 0;
        if (!sent_item && result.output.find(menu_prompt, from) != std::string::npos) {
            sent_item = true;
            searched = result.output.size();
            const std::string script = "5" + enter + name_keys;
            item_start = std::chrono::steady_clock::now();
            if (write(to_child, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
                result.error = "could not type the script";
            continue;
        }
        if (sent_item && !sent_esc && result.output.find(kEscWait, from) != std::string::npos) {
            // A script types on at once; at a terminal ESC is a key of its own, and 8 waits for
            // the menu (a byte right behind an ESC could read as part of a key's sequence).
            sent_esc = true;
            result.item_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - item_start).count();
            searched = result.output.size();
            const std::string tail = terminal ? "\x1b" : "\x1b" "8" + enter;
            if (write(to_child, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size()))
                result.error = "could not type ESC and 8";
            sent_end = !terminal;
            if (!terminal) {  // the script ends here
                ::close(to_child);
                to_child = -1;
            }
            continue;
        }
        if (sent_esc && !sent_end && result.output.find(menu_prompt, from) != std::string::npos) {
            sent_end = true;
            const std::string end = "8" + enter;
            if (write(to_child, end.data(), end.size()) != static_cast<ssize_t>(end.size()))
                result.error = "could not type 8";
        }
        searched = result.output.size();
    }
    if (to_child >= 0 && !terminal)
        ::close(to_child);
    ::close(out[0]);
    int wstatus = 0;
    if (!result.error.empty())
        kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    result.finished = sent_end && result.error.empty() && WIFEXITED(wstatus);
    return result;
}

// The path of a tool in PATH, or "" when it is not installed.
inline std::string find_tool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return "";
}

}  // namespace maker_test
