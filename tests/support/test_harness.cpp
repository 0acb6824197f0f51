// The harness itself, against /bin/sh: what the end-to-end tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "support/harness.h"

using namespace fwtest;

// Each case pairs raw output with the text expected from it. UTF-8, a lone CR, backspace and BEL
// must come through unchanged, while sequences cut off at the end are left out.
TEST(ScreenText, RemovesControlSequencesAndKeepsText)
{
    struct Case {
        std::string raw, screen;
    } cases[] = {
        {"\x1b[2J\x1b[HMENU\r\n", "MENU\n"},
        {"\x1b[0;97mwhite\x1b[?25l", "white"},
        {"\x1b]0;title\a"
         "after",
         "after"},
        {"\x1b(Bx\x1b)0y", "xy"},
        {"a\rb\bc\a", "a\rb\bc\a"},
        {"\xef\xbd\xa5\xef\xbd\xa5", "\xef\xbd\xa5\xef\xbd\xa5"},
        {"done\x1b[1", "done"},  // incomplete sequence withheld
        {"line\r", "line"},      // may be the start of CR LF
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_control_sequences(c.raw), c.screen) << c.raw;
    EXPECT_EQ(after_last_clear("one\x1b[2Jtwo\x1b[2Jthree"), "three");
}

TEST(PtySession, ShowsOutputAndReportsExit)
{
    PtySession s;
    s.start({"/bin/sh", "-c", "printf '\\033[2Jhello\\n'; printf 'TERM=%s\\n' \"$TERM\"; exit 3"});
    // Waiting for the exit first collects all the output, which lets the whole screen be compared
    // below.
    auto status = s.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(3)) << status->describe();
    EXPECT_EQ(s.screen(), "hello\nTERM=xterm\n");
    EXPECT_TRUE(s.wait_for("hello", 1s));
    // mark() is the length of the text so far, so the "hello" before it does not count and the
    // wait runs out.
    EXPECT_FALSE(s.wait_for("hello", 100ms, s.mark()));
}

TEST(PtySession, TypedKeysReachTheProgram)
{
    PtySession s;
    s.start({"/bin/sh", "-c", "read line; echo \"got:$line\""}, {{"EXTRA", "1"}});
    // The terminal's default input modes turn CR into the newline that `read` waits for. The echo
    // shows "abc" as well, but "got:" comes from the program alone.
    s.send("abc\r");
    EXPECT_TRUE(s.wait_for("got:abc", 10s)) << s.screen();
    auto status = s.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0));
}

TEST(PtySession, EnvironmentWorkingFolderAndSignals)
{
    TempDir dir;
    PtySession s;
    s.start({"/bin/sh", "-c", "echo \"$EXTRA $(pwd)\"; stty -echo; echo ready; sleep 30"}, {{"EXTRA", "value"}},
            dir.path());
    EXPECT_TRUE(s.wait_for("value " + dir.path(), 10s)) << s.screen();
    // "ready" is printed after stty has run, so the modes compared next are the changed ones. The
    // long sleep keeps the program alive for the signal.
    ASSERT_TRUE(s.wait_for("ready", 10s));
    EXPECT_FALSE(same_modes(s.initial_modes(), s.terminal_modes()));
    s.kill(SIGTERM);
    auto status = s.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->killed_by(SIGTERM)) << status->describe();
}

// The output is far larger than a pseudo-terminal's buffer, so the program can end just because
// the reader thread empties the master while wait_exit() waits.
TEST(PtySession, DrainsLargeOutput)
{
    PtySession s;
    s.start(
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done; echo END"});
    auto status = s.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(s.wait_for("END", 1s));
    // 3000 lines of 40 digits and a newline are 123000 characters; "END" and its newline make
    // 123004.
    EXPECT_GT(s.screen().size(), 3000u * 41u);
}

// Nothing is typed, so `read` can end just through the hang-up. Whether a signal or an end of
// input stopped the shell is left open.
TEST(PtySession, HangUpEndsAReadingProgram)
{
    PtySession s;
    s.start({"/bin/sh", "-c", "echo ready; read x; echo after"});
    ASSERT_TRUE(s.wait_for("ready", 10s));
    s.hang_up();
    auto status = s.wait_exit(10s);
    ASSERT_TRUE(status);
}

TEST(RunPiped, FeedsInputAndCollectsOutput)
{
    auto r = run_piped({"/bin/sh", "-c", "cat; echo err >&2; exit 4"}, "in\nput");
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited_with(4));
    EXPECT_EQ(r.out, "in\nput");
    EXPECT_EQ(r.err, "err\n");
    // A sleep of 30 s against a limit of 200 ms has to be reported as timed out.
    auto slow = run_piped({"/bin/sh", "-c", "sleep 30"}, "", {}, {}, 200ms);
    EXPECT_TRUE(slow.timed_out);
}

TEST(Files, TempDirWritesReadsAndCleansUp)
{
    std::string kept;
    {
        TempDir dir;
        kept = dir.path();
        // The length is given so that all five bytes, CR LF and 0x1a included, are written and
        // compared. The test makes no SUB folder itself, so write() has to.
        std::string p = dir.write("SUB/PARAM.DAT", std::string("a\r\nb\x1a", 5));
        EXPECT_EQ(read_file(p), std::string("a\r\nb\x1a", 5));
        EXPECT_TRUE(dir.exists("SUB/PARAM.DAT"));
        EXPECT_THROW(read_file(dir.file("missing")), std::runtime_error);
    }
    EXPECT_FALSE(file_exists(kept));
}

TEST(TargetSim, ReportsAProgramThatGivesNoPath)
{
    // /bin/false ends without a line of output, which the constructor must turn into an exception.
    EXPECT_THROW(TargetSim({}, {}, "/bin/false", 2s), std::runtime_error);
}

TEST(TargetSim, StartsTheSimulatorOnAPseudoTerminalAndStopsIt)
{
    if (!file_exists(bin_path("fwtarget")))
        GTEST_SKIP() << "fwtarget is not built";
    TargetSim target;
    ASSERT_FALSE(target.pty_path().empty());
    int fd = open(target.pty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << target.pty_path();
    EXPECT_TRUE(isatty(fd));
    close(fd);
    EXPECT_TRUE(target.running());
    auto status = target.stop();
    ASSERT_TRUE(status);
    // Answered from the status that stop() stored.
    EXPECT_FALSE(target.running());
}
