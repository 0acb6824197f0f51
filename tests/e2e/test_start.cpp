// Each deliverable started as an operator starts it: without a parameter file, with a faulty one,
// with a valid one up to the menu and item 8; the terminal and the serial device are as they were
// afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/harness.h"

namespace {

using namespace fwtest;

// One row of expected wording for each program under test. The tests search for these strings or
// compare against them, so spelling, punctuation and the trailing \n count, even where the
// programs' English differs.
struct Deliverable {
    const char* name;
    const char* banner;
    const char* not_found;    // code 16, both lines
    const char* wrong_value;  // code 17, both lines
    const char* sending;      // code 21
    const char* title;
    const char* item5;
    const char* item6;
};

// fwriter13 and fwriter12 differ only in name and title. fwriterk and hhwriter share banner, title
// and both menu items but word their codes 16, 17 and 21 differently, so a changed text may need
// changing in one row or in two.
const Deliverable kDeliverables[] = {
    {"fwriter13", "Starting program now \uff65\uff65\uff65\n", "Parameter file not found.\nMake a parameter file.\n",
     "Wrong description with parameter(s) or value range(s).\nRewrite correctly.\n",
     "Sending Write-Mode request. Please turn T/U's Power ON.\n", "MENU Version 1.3 1998/Feb/10\n",
     "5. Make a write-data for 1Mbyte\n", "6. Verify Full-check sum modified by T.N.\n"},
    {"fwriter12", "Starting program now \uff65\uff65\uff65\n", "Parameter file not found.\nMake a parameter file.\n",
     "Wrong description with parameter(s) or value range(s).\nRewrite correctly.\n",
     "Sending Write-Mode request. Please turn T/U's Power ON.\n", "MENU Version 1.2 1997/Oct/2\n",
     "5. Make a write-data for 1Mbyte\n", "6. Verify Full-check sum modified by T.N.\n"},
    {"fwriterk", "Starting a program now \uff65\uff65\uff65\n",
     "Parameter file not be found.\nMake a parameter file.\n",
     "Designation of a format or a numerical value range of a parameter file wrong.\nRewrite it correctly.\n",
     "Write mode request Command will be sent. Please turn T/U's Power ON.\n", "MENU\n", "5. Make a write-data\n",
     "6. Verify Full-check sum\n"},
    {"hhwriter", "Starting a program now \uff65\uff65\uff65\n",
     "Parameter file not found.\nPlease make a parameter file.\n",
     "Designation of a format or a numerical value range of a parameter file is wrong.\n"
     "Please rewrite it correctly.\n",
     "Write mode request Command will be sent.So please turn on H/H's Power Switch.\n", "MENU\n",
     "5. Make a write-data\n", "6. Verify Full-check sum\n"},
};

// The name after 70: comes back in item 2 of the expected menu, so the two must change together.
// No test creates that image: the menu has to appear without it.
const char* kValidFile = "#LINE\r\n20:9600\r\n21:2\r\n22:1\r\n23:8\r\n70:C:\\FLASH\\IMAGE.BIN\r\n";

// A test calls start() once and then expect_ended_with_terminal_restored(), which compares against
// the modes that start() recorded.
class Start : public ::testing::TestWithParam<Deliverable> {
protected:
    // Starts the deliverable in a pseudo-terminal, with COM1 wired to a target simulator.
    void start(const std::vector<std::string>& args)
    {
        // Taken before the program runs, since it may change the modes of the device; read any
        // later, this would no longer be the state to return to.
        line_before = device_modes(target.pty_path()).value();
        std::vector<std::string> argv{bin_path(GetParam().name)};
        argv.insert(argv.end(), args.begin(), args.end());
        session.start(argv, {{"FWRITER_COM1", target.pty_path()}}, dir.path());
    }
    // The ASSERT inside leaves only this helper, so a caller's later checks still run after a
    // time-out. The exit status itself is not compared: an error end and item 8 both pass here.
    void expect_ended_with_terminal_restored()
    {
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_FALSE(status->signalled) << status->describe();
        EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()))
            << "before: " << describe_modes(session.initial_modes())
            << "\nafter: " << describe_modes(session.terminal_modes());
        // The cursor was hidden by the first message and is shown again at the end.
        const std::string raw = session.raw();
        // rfind gives npos, the largest size_t, when nothing is found. Without this check a
        // missing "show" sequence would win the comparison below; a missing "hide" sequence makes
        // that comparison fail.
        EXPECT_NE(raw.rfind("\x1b[?25h"), std::string::npos);
        // The last "show" must come after the last "hide": with the last hide at 40 and the last
        // show at 900 the cursor ends visible, the other way round it stays hidden.
        EXPECT_GT(raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l"));
        EXPECT_TRUE(same_modes(line_before, device_modes(target.pty_path()).value())) << "the serial device";
    }
    // Members are destroyed in reverse order, so the session goes first, then the target it is
    // wired to, then the directory it runs in.
    TempDir dir;
    TargetSim target;
    PtySession session;
    termios line_before{};
};

TEST_P(Start, WithoutArgumentShowsParameterFileNotFound)
{
    start({});
    expect_ended_with_terminal_restored();
    const std::string screen = session.screen();
    EXPECT_NE(screen.find(GetParam().banner), std::string::npos) << screen;
    EXPECT_NE(screen.find(GetParam().not_found), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Select Number"), std::string::npos);
}

TEST_P(Start, ErrorOnThirdLineEndsTheProgram)
{
    // The file on disk is BAD.DAT while the argument is bad.prm. Expecting the code 17 text, not
    // code 16, means the name has to lead to this file in spite of its case and extension.
    // Compared with the valid file, 22:3 in the third line is the value that differs.
    dir.write("BAD.DAT", "20:9600\r\n21:2\r\n22:3\r\n23:8\r\n");
    start({"bad.prm"});
    expect_ended_with_terminal_restored();
    const std::string screen = session.screen();
    EXPECT_NE(screen.find(GetParam().wrong_value), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Select Number"), std::string::npos);
}

TEST_P(Start, ValidFileShowsTheMenuAndItem8Ends)
{
    dir.write("LINE1.DAT", kValidFile);
    start({"LINE1.PRM"});
    ASSERT_TRUE(session.wait_for("Select Number\n")) << session.screen();
    const std::string screen = session.screen();
    const Deliverable& d = GetParam();
    // The banner is printed below what the screen held; every later message on a cleared screen.
    EXPECT_EQ(screen.find(d.banner), 0u) << screen;
    EXPECT_NE(screen.find(d.sending), std::string::npos) << screen;
    // The title is made a std::string first so that + joins text from there on. Item 2 shows the
    // argument as it was typed, LINE1.PRM, though the file written is LINE1.DAT.
    const std::string menu = std::string(d.title) + "1. Send Mode-request(without ACK check)\n" +
                             "2. Gang Writer[LINE1.PRM][C:\\FLASH\\IMAGE.BIN]\n" + std::string(58, '-') + "\n" +
                             "3. Send Mode-request(with ACK check)\n" + "4. Flash Memory Writer[LINE1.PRM]\n" +
                             d.item5 + d.item6 + "7. Read Full-check sum\n8. END\nSelect Number\n";
    // Equality, not a search: one extra or missing character on the last cleared screen fails the
    // test.
    EXPECT_EQ(session.last_screen(), menu);
    // The x is no menu choice; the program must pass over it and still take the 8 that follows.
    session.send("x8\r");
    expect_ended_with_terminal_restored();
}

// "--help" and "--version" as the only argument answer on standard output and end at once,
// without touching the terminal; every other command line is a parameter file's name, and one
// that names none still shows code 16 and ends with status 1.
TEST_P(Start, InformationalArgumentsAnswerAndOtherCommandLinesStillNameAParameterFile)
{
    const Deliverable& d = GetParam();
    const std::string name = d.name;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> texts;  // each shown on standard output
        bool whole = false;              // the one text is all that is shown
    };
    // No parameter file is written in this test, so each argument list taken as a file name ends
    // in code 16, even the one with LINE1.PRM. The last four rows pin the match down: exact case,
    // full spelling and no second argument.
    const Case cases[] = {
        {{"--help"},
         0,
         {"Usage: " + name + " PARFILE\n", "FWRITER_COM1", "FWRITER_COM1_PACED  0:",
          "FWRITER_DRIVE_A ... FWRITER_DRIVE_Z", "FWRITER_APPEND", "FWRITER_TRACE", "FWRITER_RESULT", "--version"}},
        {{"--version"}, 0, {name + " " + FW_VERSION + "\n"}, true},
        {{}, 1, {d.not_found}},
        {{"--help", "LINE1.PRM"}, 1, {d.not_found}},
        {{"--version", "--help"}, 1, {d.not_found}},
        {{"--HELP"}, 1, {d.not_found}},
        {{"-h"}, 1, {d.not_found}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        SCOPED_TRACE(name + shown);
        std::vector<std::string> argv{bin_path(name)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Output goes to a pipe and no COM1 is given, so the two informational answers have to
        // work without a serial line.
        const auto result = run_piped(argv, "", {}, dir.path(), 10s);
        ASSERT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(c.status)) << result.status.describe();
        const std::string out = strip_control_sequences(result.out);
        for (const std::string& text : c.texts)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\nin:\n" << out;
        if (c.whole) {
            // Compared with the raw output, because the stripped copy would hide stray control
            // sequences.
            EXPECT_EQ(result.out, c.texts.front());
        }
        // Status 0 picks out the informational rows; the code 16 rows may write control sequences,
        // which is why the texts above are searched in the stripped output.
        if (c.status == 0) {
            EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "the console was opened";
            EXPECT_EQ(result.err, "");
        }
    }
}

// The lambda names each instance after its program, as in
// Deliverables/Start.ValidFileShowsTheMenuAndItem8Ends/hhwriter, where gtest would otherwise use
// an index. Such names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Deliverables, Start, ::testing::ValuesIn(kDeliverables),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

namespace {

using namespace fwtest;

// A deliverable at its menu in a pseudo-terminal, with COM1 wired to a simulated target.
class AtMenu : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        dir.write("LINE1.DAT", "20:9600\n21:2\n22:1\n23:8\n60:PROG1\n71:C:\\HEX\n");
        // Intel HEX with one data record: four bytes 01 02 03 04 at address 0. Its checksum makes
        // the record add up to 0 modulo 256: 04+01+02+03+04 is 0E, and 100-0E is F2. Change a byte
        // and the checksum must follow.
        dir.write("hex/prog1.hex", ":0400000001020304F2\n:00000001FF\n");
        line_before = device_modes(target.pty_path()).value();
        session.start({bin_path(GetParam()), "LINE1.PRM"},
                      {{"FWRITER_COM1", target.pty_path()}, {"FWRITER_DRIVE_C", dir.path()}}, dir.path());
        // A fatal failure in SetUp keeps gtest from running the test body, so each test can rely
        // on the menu being up.
        ASSERT_TRUE(session.wait_for("Select Number\n")) << session.screen();
    }
    // The parameter is a const char*; without the std::string the comparison would be of
    // addresses, not of text.
    bool ignores_interrupt() const { return std::string(GetParam()) != "fwriterk"; }
    void expect_line_put_back() const
    {
        EXPECT_TRUE(same_modes(line_before, device_modes(target.pty_path()).value())) << "the serial device";
    }
    TempDir dir;
    TargetSim target;
    PtySession session;
    termios line_before{};
};

TEST_P(AtMenu, EndingSignalsPutTheTerminalBack)
{
    session.kill(SIGTERM);
    auto status = session.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // The wait status must name SIGTERM itself: a program that caught the signal, restored the
    // terminal and then exited normally would fail here.
    EXPECT_TRUE(status->killed_by(SIGTERM)) << status->describe();
    EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()));
    expect_line_put_back();
}

TEST_P(AtMenu, InterruptKeyEndsOnlyTheDeliverableThatDoesNotIgnoreIt)
{
    session.send(key::ctrl_c);
    if (ignores_interrupt()) {
        // No exit within 300 ms counts as ignoring the key; the 8 then shows that the menu still
        // takes input.
        EXPECT_FALSE(session.wait_exit(300ms).has_value());
        session.send("8\r");
    }
    auto status = session.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // One check for both kinds: fwriterk must have died of SIGINT, the other three must not have.
    EXPECT_EQ(status->killed_by(SIGINT), !ignores_interrupt()) << status->describe();
    EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()));
    expect_line_put_back();
}

TEST_P(AtMenu, HangUpEndsTheProgramAsItem8)
{
    session.hang_up();
    auto status = session.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // Both a normal exit and death by SIGHUP pass; only another signal fails. The terminal is gone
    // by now, so just the serial device is compared.
    EXPECT_FALSE(status->signalled && status->code != SIGHUP) << status->describe();
    expect_line_put_back();
}

// An extended key at the name prompt stores 0 and its scan code: the name ends at the 0.
TEST_P(AtMenu, ExtendedKeyInAFileNameEndsTheName)
{
    // Marked before the keys are sent, so that the waits below cannot be satisfied by the menu
    // already on the screen.
    const size_t from = session.mark();
    session.send("5\r");
    ASSERT_TRUE(session.wait_for(":", 5s, from)) << session.screen();
    session.send(std::string("out") + key::up + key::enter);
    ASSERT_TRUE(session.wait_for("(Return to Menu with ESC key.)", 10s, from + 1)) << session.screen();
    // The file has to be named exactly "out", with nothing of the cursor key in its name.
    EXPECT_TRUE(dir.exists("out"));
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for("Select Number", 5s, from + 1));
    session.send("8\r");
    ASSERT_TRUE(session.wait_exit(5s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, AtMenu, ::testing::Values("fwriter13", "fwriter12", "fwriterk", "hhwriter"),
                         [](const auto& test) { return std::string(test.param); });

TEST(Script, EndOfInputEndsTheProgramAsItem8)
{
    TempDir dir;
    TargetSim target;
    dir.write("LINE1.DAT", "20:9600\n21:2\n22:1\n23:8\n");
    // None of these inputs chooses item 8: nothing at all, a key that is no choice, and a number
    // not on the menu. The end of the pipe alone must lead to status 0.
    for (const char* input : {"", "x", "9\n"}) {
        SCOPED_TRACE(input);
        auto result = run_piped({bin_path("fwriter13"), "LINE1.PRM"}, input, {{"FWRITER_COM1", target.pty_path()}},
                                dir.path(), 10s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_TRUE(result.status.exited_with(0)) << result.status.describe();
        EXPECT_NE(strip_control_sequences(result.out).find("Select Number"), std::string::npos);
    }
}

// A plain TEST does not use the Start fixture above, hence its own directory and target. The ESC
// is the whole input, and only the message is checked, not the exit status.
TEST(Start, EscWhileTheParameterFileIsReadDiscontinuesTheStart)
{
    TempDir dir;
    TargetSim target;
    dir.write("LINE1.DAT", "20:9600\n21:2\n22:1\n23:8\n");
    auto result =
        run_piped({bin_path("fwriter13"), "LINE1.PRM"}, "\x1b", {{"FWRITER_COM1", target.pty_path()}}, dir.path(), 10s);
    EXPECT_NE(strip_control_sequences(result.out).find("Transaction discontinued during program start.\n"),
              std::string::npos)
        << result.out;
}

}  // namespace
