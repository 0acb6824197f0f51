#pragma once
// Drives menu item 5 of a built deliverable, as a script on pipes or as keys at a terminal,
// shared by the write-data maker's end-to-end test and the benchmarks.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace maker_test {

struct RunResult {
    bool finished = false;    // item 5 ended with its ESC wait and the program ended after item 8
    std::string output;       // everything the program wrote (control sequences included)
    std::string error;        // what went wrong in the driver
    int status = -1;          // exit status (-1: killed or not ended)
    double seconds = 0;       // start to end of the process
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
inline RunResult run_item5(const std::string& program, const std::string& par_arg, const std::string& cwd,
                           const fwtest::EnvAdditions& env, std::string name_keys, std::chrono::milliseconds timeout,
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
    fwtest::detail::ignore_sigpipe();
    const auto start = std::chrono::steady_clock::now();
    int slave = -1;
    if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        result.error = "openpty failed";
        return result;
    }
    fwtest::detail::ChildSetup setup;
    if (terminal) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
        setup.in = setup.out = setup.err = slave;
        setup.controlling_tty = slave;
    } else {
        setup.in = in[0];
        setup.out = out[1];
        setup.err = out[1];
    }
    const pid_t pid = fwtest::detail::spawn({program, par_arg}, env, cwd, setup);
    if (terminal) {
        ::close(slave);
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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
            const std::string tail = terminal ? "\x1b"
                                              : "\x1b"
                                                "8" +
                                                    enter;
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
    if (!result.error.empty())
        kill(pid, SIGKILL);
    std::optional<fwtest::ExitStatus> status = fwtest::detail::wait_pid(pid, std::chrono::seconds(30));
    if (!status) {
        result.error = "did not end";
        kill(pid, SIGKILL);
        status = fwtest::detail::wait_pid(pid, std::chrono::seconds(5));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool exited = status && !status->signalled;
    if (exited)
        result.status = status->code;
    result.finished = sent_end && result.error.empty() && exited;
    return result;
}

}  // namespace maker_test
