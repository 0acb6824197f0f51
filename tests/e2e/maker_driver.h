#pragma once
// Drives menu item 5 of a built deliverable through pipes, as a script on its standard input,
// shared by the write-data maker's end-to-end test and benchmark.
#include <fcntl.h>
#include <poll.h>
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
    bool finished = false;  // item 5 ended with its ESC wait and the program ended after item 8
    std::string output;     // everything the program wrote (control sequences included)
    std::string error;      // what went wrong in the driver
    int status = -1;        // exit status (-1: killed or not ended)
    double seconds = 0;     // start to end of the process
};

// The ESC wait that closes every outcome of item 5 (code 45, 4, 5, 46 or 55).
inline constexpr const char* kEscWait = "(Return to Menu with ESC key.)";

// The last line of the menu: the program reads its choice from here on (keys typed earlier
// are taken by the key tests of the parameter file reader).
inline constexpr const char* kMenuPrompt = "Select Number\n";

// Starts `program par_arg` in `cwd` with `env` added; when the menu shows, types "5" and Enter,
// then `name_keys` at the file-name entry; once the ESC wait shows, ESC, then "8" and Enter.
// Before the ESC wait the input stays open and quiet, so the maker sees no key while it runs.
inline RunResult run_item5(const std::string& program, const std::string& par_arg,
                           const std::string& cwd, const fwtest::EnvAdditions& env,
                           const std::string& name_keys, std::chrono::milliseconds timeout)
{
    RunResult result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    fwtest::detail::ignore_sigpipe();
    const auto start = std::chrono::steady_clock::now();
    fwtest::detail::ChildSetup setup;
    setup.in = in[0];
    setup.out = out[1];
    setup.err = out[1];
    const pid_t pid = fwtest::detail::spawn({program, par_arg}, env, cwd, setup);
    ::close(in[0]);
    ::close(out[1]);
    int to_child = in[1];
    bool sent_item = false;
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
        if (!sent_item && result.output.find(kMenuPrompt, from) != std::string::npos) {
            sent_item = true;
            searched = result.output.size();
            const std::string script = "5\n" + name_keys;
            if (write(to_child, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
                result.error = "could not type the script";
            continue;
        }
        if (sent_item && !sent_end && result.output.find(kEscWait, from) != std::string::npos) {
            sent_end = true;
            const char tail[] = "\x1b" "8\n";
            if (write(to_child, tail, sizeof tail - 1) != static_cast<ssize_t>(sizeof tail - 1))
                result.error = "could not type ESC and 8";
            ::close(to_child);
            to_child = -1;
        }
        searched = result.output.size();
    }
    if (to_child >= 0)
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
