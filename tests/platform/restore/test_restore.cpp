// The terminal's modes and cursor are put back on every way out of the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "platform/wiring.h"
#include "support/harness.h"
#include "test_console_helper.h"

using namespace fwtest;

namespace {

enum class Exit { typed_q, sigterm, sighup, sigquit, ctrl_c };

struct Case {
    const char* name;
    const char* ops;
    Exit how;
    bool killed;
    int sig;
};

TEST(Restore, TerminalModesAndCursorPutBackOnEveryWayOut)
{
    const Case cases[] = {
        {"normal end", "osHrq", Exit::typed_q, false, 0},
        {"SIGTERM", "osHrq", Exit::sigterm, true, SIGTERM},
        {"SIGHUP", "osHrq", Exit::sighup, true, SIGHUP},
        {"SIGQUIT", "osHrq", Exit::sigquit, true, SIGQUIT},
        {"Ctrl-C where it is not ignored", "osHrq", Exit::ctrl_c, true, SIGINT},
    };
    for (const auto& c : cases) {
        PtySession s;
        s.start({fwcon_helper::self()}, {{"FWCON_OPS", c.ops}});
        ASSERT_TRUE(s.wait_for("READY", 20s)) << c.name;
        // While it runs: key mode, signal keys still on.
        termios running = s.terminal_modes();
        EXPECT_FALSE(running.c_lflag & (ICANON | ECHO)) << c.name;
        EXPECT_TRUE(running.c_lflag & ISIG) << c.name;
        EXPECT_FALSE(running.c_iflag & ICRNL) << c.name;
        switch (c.how) {
        case Exit::typed_q: s.send("q"); break;
        case Exit::sigterm: s.kill(SIGTERM); break;
        case Exit::sighup: s.kill(SIGHUP); break;
        case Exit::sigquit: s.kill(SIGQUIT); break;
        case Exit::ctrl_c: s.send(key::ctrl_c); break;
        }
        auto status = s.wait_exit(20s);
        ASSERT_TRUE(status) << c.name;
        if (c.killed)
            EXPECT_TRUE(status->killed_by(c.sig)) << c.name << ": " << status->describe();
        else
            EXPECT_TRUE(status->exited_with(0)) << c.name << ": " << status->describe();
        EXPECT_TRUE(same_modes(s.initial_modes(), s.terminal_modes()))
            << c.name << ": before " << describe_modes(s.initial_modes()) << ", after "
            << describe_modes(s.terminal_modes());
        std::string raw = s.raw();
        EXPECT_NE(raw.rfind("\x1b[?25h"), std::string::npos) << c.name;
        EXPECT_GT(raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l")) << c.name;
    }
}

TEST(Restore, IgnoredCtrlCDoesNothing)
{
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "oSrqr"}});
    ASSERT_TRUE(s.wait_for("READY", 20s));
    s.send(key::ctrl_c);
    s.send("x");
    ASSERT_TRUE(s.wait_for("k120 ", 20s)) << s.screen();
    s.send("q");
    auto status = s.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_TRUE(same_modes(s.initial_modes(), s.terminal_modes()));
}

TEST(Restore, EndOfInputHandlerPutsTheTerminalBack)
{
    // restore_exit from the end-of-input handler, after a hang-up with SIGHUP ignored, is
    // covered in test_console; here the same exit path from a pipe leaves the colours reset.
    ProcessResult r = run_piped({fwcon_helper::self()}, "", {{"FWCON_OPS", "ohHk"}}, {}, 20s);
    EXPECT_TRUE(r.status.exited_with(5)) << r.status.describe();
    EXPECT_EQ(r.out, "\x1b[?25lEND-HANDLER\n\x1b[0m\x1b[?25h");
}

// The signals a thread blocks, from its SigBlk line in /proc.
unsigned long long blocked_signals(const std::string& task)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// With COM1 open the machine runs its interrupt thread and COM1's I/O thread; a signal sent to
// the process reaches the program's handlers on the main flow, never on one of them.
TEST(Restore, HandledSignalsStayOffTheMachinesThreads)
{
    fwtest::PtyPeer peer{fwtest::PtyPeer::com1};
    com1_open();
    ASSERT_TRUE(com1_is_open(nullptr));
    unsigned long long handled = 0;
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP})
        handled |= 1ull << (sig - 1);
    const std::string main_task = std::to_string(getpid());
    EXPECT_EQ(blocked_signals(main_task) & handled, 0u);
    int machine_threads = 0;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* entry = readdir(tasks)) {
        const std::string task = entry->d_name;
        if (task == "." || task == ".." || task == main_task)
            continue;
        ++machine_threads;
        EXPECT_EQ(blocked_signals(task) & handled, handled) << "thread " << task;
    }
    closedir(tasks);
    EXPECT_GE(machine_threads, 2);
    com1_close();
}

}  // namespace
