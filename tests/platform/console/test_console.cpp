// The console as a program sees it: keys and line input from a pipe and from a terminal,
// the end of input, code page 932 output and colours.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "test_console_helper.h"

using namespace fwtest;

namespace {

ProcessResult run_ops(const std::string& ops, const std::string& input, EnvAdditions env = {})
{
    env.emplace_back("FWCON_OPS", ops);
    return run_piped({fwcon_helper::self()}, input, env, {}, 20s);
}

// From a pipe: line input takes a whole line, keys take the bytes after it.
TEST(ConsolePipe, LineInputAndKeysShareOneStreamInOrder)
{
    struct Case {
        const char* name;
        std::string ops, input, out;
    } cases[] = {
        {"45 leaves the 5 for the next line read, keys after", "ckcckk", "45\nab", "c52 k97 c53 c10 k98 k-1 DONE\n"},
        {"newline as a key is Enter", "kkk", "\n\r", "k13 k13 k-1 DONE\n"},
        {"backspace as 127 and as 8", "kk", "\x7f\b", "k8 k8 DONE\n"},
        {"ESC alone at the end of input", "kk", "\x1b", "k27 k-1 DONE\n"},
        {"ESC followed by a digit", "kkk",
         "\x1b"
         "8",
         "k27 k56 k-1 DONE\n"},
        {"an arrow key in the stream", "kkk", "\x1b[Ax", "k0 k72 k120 DONE\n"},
        {"an unknown sequence is dropped", "kk", "\x1b[23~y", "k121 k-1 DONE\n"},
        {"a NUL byte is Ctrl-@", "kk", std::string("\0", 1), "k0 k3 DONE\n"},
        {"last line without a line end", "C", "12", "c49 c50 DONE\n"},
        {"line input takes bytes as they stand", "C", "\x1b\x7f\n", "c27 c127 c10 DONE\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_ops(c.ops, c.input);
        EXPECT_TRUE(r.status.exited_with(0)) << c.name << ": " << r.status.describe() << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// From a pipe, before the program first reads from the script, the key test sees an ESC only,
// so that the start-up's poll for ESC does not eat the answers; from the first read on it sees
// every key and the end, so that no wait polls for ever.
TEST(ConsolePipe, KeyTestSeesOnlyAnEscThatComesNext)
{
    struct Case {
        const char* name;
        std::string ops, input, out;
    } cases[] = {
        {"an answer waits for its prompt", "wwc", "5\n", "w0 w0 c53 DONE\n"},
        {"ESC is seen", "wk", "\x1b", "w1 k27 DONE\n"},
        {"an ESC behind another byte waits for the reads", "wkwk", "x\x1b", "w0 k120 w1 k27 DONE\n"},
        {"an extended key waits like other keys", "wkk", "\x1b[A", "w0 k0 k72 DONE\n"},
        {"the end is not reported", "wwkc", "", "w0 w0 k-1 c-1 DONE\n"},
        {"nor after a read", "kw", "a", "k97 w0 DONE\n"},
        {"other keys are left for the reads", "kwk", "ab", "k97 w0 k98 DONE\n"},
        {"keys after a line", "ccwkwk", "1\n8", "c49 c10 w0 k56 w0 k-1 DONE\n"},
        {"an unknown sequence is dropped by the test", "kwk", "a\x1b[23~b", "k97 w0 k98 DONE\n"},
        {"the second half of an extended key", "kw", "\x1b[B", "k0 w1 DONE\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_ops(c.ops, c.input);
        EXPECT_TRUE(r.status.exited_with(0)) << c.name << ": " << r.status.describe() << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// From a pipe, every key test that finds no ESC waits the idle time, whatever the script holds
// next: a wait for the target (a write-mode request, an erase) never spins on a byte that is
// kept for the next prompt.
TEST(ConsolePipe, KeyTestWaitsTheIdleTimeWhenNoEscIsNext)
{
    struct Case {
        const char* name;
        std::string ops, input, out;
    } cases[] = {
        {"a byte kept for the prompt", "Iwwwj", "x", "w0 w0 w0 j3 DONE\n"},
        {"a byte kept after a read", "Ikwwj", "ab", "k97 w0 w0 j2 DONE\n"},
        {"nothing more in the script", "Ikwwj", "a", "k97 w0 w0 j2 DONE\n"},
        {"an ESC next ends the wait at once", "Ikwj", "a\x1b", "k97 w1 j0 DONE\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_ops(c.ops, c.input);
        EXPECT_TRUE(r.status.exited_with(0)) << c.name << ": " << r.status.describe() << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(ConsolePipe, EndOfInputCallsTheHandler)
{
    ProcessResult r;
    // With a handler, a read at the end calls it: the program ends there.
    for (const char* ops : {"hkk", "hcc", "hwkk"}) {
        r = run_ops(ops, "5");
        EXPECT_TRUE(r.status.exited_with(5)) << ops << ": " << r.status.describe();
        EXPECT_NE(r.out.find("END-HANDLER"), std::string::npos) << ops;
        EXPECT_EQ(r.out.find("DONE"), std::string::npos) << ops;
    }
}

TEST(ConsolePipe, OverlongLineIsHandedOutWholeInPieces)
{
    std::string line(1000, 'x');
    line[999] = 'y';
    ProcessResult r = run_ops("C", line + "\n");
    std::string expected;
    for (int i = 0; i < 999; ++i)
        expected += "c120 ";
    expected += "c121 c10 DONE\n";
    EXPECT_EQ(r.out, expected);
}

TEST(ConsoleOutput, BannerDotsAndShiftJisAsUtf8)
{
    // "now" 0xA5 0xA5 0xA5, then a double-byte pair.
    ProcessResult r = run_ops("p", "", {{"FWCON_HEX", "6e6f77a5a5a50a93fa967b0a"}});
    EXPECT_EQ(r.out, "now\xef\xbd\xa5\xef\xbd\xa5\xef\xbd\xa5\n\xe6\x97\xa5\xe6\x9c\xac\nDONE\n");
}

TEST(ConsoleOutput, ColoursAndTheBlinkWithColourZero)
{
    ProcessResult r = run_ops("z", "", {{"FWCON_COLOURS", "15,2,1,4,6,7,8,0,128,130"}});
    const char* expected = "\x1b[0;97mx"    // 15 bright white
                           "\x1b[0;32mx"    // 2 green
                           "\x1b[0;34mx"    // 1 blue
                           "\x1b[0;31mx"    // 4 red
                           "\x1b[0;33mx"    // 6 brown
                           "\x1b[0;37mx"    // 7 grey
                           "\x1b[0;90mx"    // 8 dark grey
                           "\x1b[0;30mx"    // 0 black, as asked
                           "\x1b[0;5mx"     // 128: blinking in the normal colour, not black on black
                           "\x1b[0;32;5mx"  // 130: blinking green
                           "DONE\n"
                           "\x1b[0m\x1b[?25h";  // put back at exit
    EXPECT_EQ(r.out, expected);
}

ExitStatus run_in_terminal(PtySession& s, const std::string& ops)
{
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", ops}});
    auto status = s.wait_exit(20s);
    EXPECT_TRUE(status) << s.screen();
    return status.value_or(ExitStatus{true, 0});
}

// In a terminal: keys as the terminal sends them.
TEST(ConsoleTerminal, KeysFromTheTerminal)
{
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "orq"}});
    ASSERT_TRUE(s.wait_for("READY", 20s));
    s.send(std::string(key::up) + key::f1 + key::del + key::f10 + "\x1b[[E" + "\x1b[1~" + key::backspace + "\b" +
           key::enter + "a");
    ASSERT_TRUE(s.wait_for("k97 ", 20s)) << s.screen();
    s.send(key::esc);  // alone: told apart from a sequence by the pause after it
    ASSERT_TRUE(s.wait_for("k27 ", 20s)) << s.screen();
    s.send("q");
    auto status = s.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(s.screen().find("READY\nk0 k72 k0 k59 k0 k83 k0 k68 k0 k63 k0 k71 k8 k8 k13 k97 k27 DONE"),
              std::string::npos)
        << s.screen();
}

TEST(ConsoleTerminal, LineInputIsEchoedAndEditedByTheConsole)
{
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "orccck"}});
    ASSERT_TRUE(s.wait_for("READY", 20s));
    s.send(std::string("ab") + key::backspace + key::left + "c" + key::enter + "z");
    ASSERT_TRUE(s.wait_for("DONE", 20s)) << s.screen();
    // Echo: a, b, the b erased, c, then the line end; the arrow did nothing.
    EXPECT_NE(s.raw().find("ab\b \bc\r\n"), std::string::npos) << s.raw();
    EXPECT_NE(s.screen().find("c97 c99 c10 k122 DONE"), std::string::npos) << s.screen();
}

TEST(ConsoleTerminal, LineInputStopsStoringAtItsLimitWithTheBell)
{
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "orl"}});
    ASSERT_TRUE(s.wait_for("READY", 20s));
    s.send(std::string(300, 'a') + key::enter);
    ASSERT_TRUE(s.wait_for("DONE", 20s)) << s.screen();
    EXPECT_NE(s.screen().find("l255 "), std::string::npos) << s.screen();  // 254 characters and the line end
    EXPECT_NE(s.raw().find("aaa\a"), std::string::npos);
}

TEST(ConsoleTerminal, IdleHookRunsWhileNoKeyIsWaiting)
{
    PtySession s;
    ExitStatus status = run_in_terminal(s, "oIwwj");
    EXPECT_TRUE(status.exited_with(0));
    EXPECT_NE(s.screen().find("w0 w0 j2 DONE"), std::string::npos) << s.screen();
}

TEST(ConsoleTerminal, HungUpTerminalEndsTheInput)
{
    // SIGHUP ignored, as under nohup: the reads see the end of input and call the handler.
    PtySession s;
    s.start({fwcon_helper::self()}, {{"FWCON_OPS", "oishrk"}});
    ASSERT_TRUE(s.wait_for("READY", 20s));
    s.hang_up();
    auto status = s.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(5)) << status->describe();
}

}  // namespace
