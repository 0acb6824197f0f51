// The stop key at a terminal: while the program is stopped the terminal is the shell's (its
// modes, the cursor shown); when it continues, in the foreground at once or after a spell in the
// background, it has its key mode and hidden cursor back. From a script a stop changes nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/harness.h"
#include "support/wait.h"
#include "test_console_helper.h"

using namespace fwtest;

namespace {

struct StopCase {
    const char* name;
    StopBy stop;
    ContinueBy next;
};

const StopCase kStopCases[] = {
    {"CtrlZ_Fg", StopBy::stop_key, ContinueBy::fg},
    {"CtrlZ_Bg_Fg", StopBy::stop_key, ContinueBy::bg_then_fg},
    {"KillTstp_Fg", StopBy::kill_tstp, ContinueBy::fg},
};

using ShellAndStop = std::tuple<std::vector<std::string>, StopCase>;

class ConsoleStopAtTerminal : public ::testing::TestWithParam<ShellAndStop> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConsoleStopAtTerminal);  // no job-control shell here

TEST_P(ConsoleStopAtTerminal, TerminalIsTheShellsWhileStoppedAndTheProgramsAfter)
{
    const auto& [shell, c] = GetParam();
    PtySession s;
    ASSERT_TRUE(start_job_shell(s, shell, {{"FWCON_OPS", "osHrq"}})) << s.screen();
    type_command(s, fwcon_helper::self());
    ASSERT_TRUE(s.wait_for("READY", 20s)) << s.screen();

    ASSERT_EQ(stop_and_continue(s, c.stop, c.next), "");

    // Key mode: a lone ESC is a key at once, and nothing typed is echoed by the terminal.
    const size_t from = s.mark();
    s.send("\x1b"
           "5");
    ASSERT_TRUE(s.wait_for("k53 ", 5s, from)) << s.screen();
    EXPECT_EQ(s.screen().substr(from), "k27 k53 ");

    s.send("q");
    ASSERT_TRUE(s.wait_for(std::string("DONE\n") + kJobShellPrompt, 10s, from)) << s.screen();
    EXPECT_TRUE(same_modes(s.initial_modes(), s.terminal_modes())) << describe_modes(s.terminal_modes());
    type_command(s, "exit");
    EXPECT_TRUE(s.wait_exit(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Shells, ConsoleStopAtTerminal,
                         ::testing::Combine(::testing::ValuesIn(job_shells()), ::testing::ValuesIn(kStopCases)),
                         [](const auto& test) {
                             return std::get<0>(test.param)[0] + "_" + std::get<1>(test.param).name;
                         });

// Reads what the pipe holds until `text` has come or the time is up.
bool read_until(int fd, std::string& out, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[256];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return out.find(text) != std::string::npos;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

TEST(ConsoleStop, FromAScriptAStopChangesNothing)
{
    const EnvAdditions env{{"FWCON_OPS", "osHrq"}};
    const ProcessResult unstopped = run_piped({fwcon_helper::self()}, "q", env);
    ASSERT_TRUE(unstopped.status.exited_with(0)) << unstopped.status.describe();

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    detail::ChildSetup setup;
    setup.in = in[0];
    setup.out = out[1];
    setup.own_process_group = true;
    const pid_t pid = detail::spawn({fwcon_helper::self()}, env, {}, setup);
    close(in[0]);
    close(out[1]);
    std::string output;
    EXPECT_TRUE(read_until(out[0], output, "READY\n")) << output;
    kill(pid, SIGTSTP);
    EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }, 5s));
    kill(pid, SIGCONT);
    EXPECT_TRUE(wait_until([&] { return process_state(pid) != 'T'; }, 5s));
    EXPECT_EQ(write(in[1], "q", 1), 1);
    close(in[1]);
    read_until(out[0], output, "\x1b[?25h");
    close(out[0]);
    const auto status = detail::wait_pid(pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_EQ(output, unstopped.out);
}

// A continued program draws its screen again. A counter rewritten in place far beyond what the
// screen keeps (a block counter ended by CR) is drawn in its last form, after the lines before it.
TEST(ConsoleStop, AtTheTerminalTheScreenIsDrawnAgainInItsLastForm)
{
    std::string text = "HEAD\n";
    for (int i = 0; i < 4000; ++i)
        text += "Block " + std::to_string(i) + "\r";
    std::string hex;
    for (unsigned char c : text) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "osprq"}, {"FWCON_HEX", hex}});
    ASSERT_TRUE(s.wait_for("READY", 10s)) << s.screen().substr(0, 200);
    const size_t from = s.mark();
    s.kill(SIGTSTP);
    std::this_thread::sleep_for(200ms);  // a continue sent at once would take the stop back unseen
    s.kill(SIGCONT);
    ASSERT_TRUE(s.wait_for("READY", 5s, from)) << "not drawn again";
    const std::string again = s.screen().substr(from);
    EXPECT_EQ(again.rfind("HEAD\n", 0), 0u) << again.substr(0, 200);
    const size_t ready = again.find("READY");
    const std::string last_form = "Block 3999\r";
    EXPECT_EQ(again.rfind(last_form, ready), ready - last_form.size()) << again.substr(ready - 200);
    s.send("q");
    const auto status = s.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

}  // namespace
