// Each deliverable stopped at its menu with the stop key (Ctrl-Z) of a job-control shell and
// brought back with fg: the operator then works on as before: a menu digit is echoed once, a lone
// ESC at a key wait returns to the menu without Enter, and item 8 leaves the shell's terminal.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

using namespace fwtest;

const char* const kDeliverables[] = {"fwriter13", "fwriter12", "fwriterk", "hhwriter"};

// Item 5 asks for the name of the file to make.
const char* kParameterFile = "20:9600\r\n21:2\r\n22:1\r\n23:8\r\n60:PROGA\r\n70:C:\\OUT\\IMAGE.BIN\r\n";

class StopKey : public ::testing::TestWithParam<const char*> {};

TEST_P(StopKey, AtTheMenuThenFgTheWriterWorksOnInKeyMode)
{
    const auto shells = job_shells();
    if (shells.empty())
        GTEST_SKIP() << "no job-control shell here";
    TempDir dir;
    dir.write("W.DAT", kParameterFile);
    TargetSim target;
    PtySession session;
    ASSERT_TRUE(start_job_shell(session, shells.front(),
                                {{"FWRITER_COM1", target.pty_path()}, {"FWRITER_DRIVE_C", dir.path()}}, dir.path()))
        << session.screen();
    type_command(session, bin_path(GetParam()) + " W.DAT");
    ASSERT_TRUE(session.wait_for("Select Number\n")) << session.screen();

    ASSERT_EQ(stop_and_continue(session, StopBy::stop_key, ContinueBy::fg), "");

    size_t from = session.mark();
    session.send("5");
    session.send(key::enter);
    ASSERT_TRUE(session.wait_for("Full-pass)", 10s, from)) << session.screen();
    const std::string item5 = session.screen().substr(from);
    EXPECT_EQ(item5.substr(0, 2), "5\n");
    EXPECT_EQ(item5.find('5', 1), std::string::npos) << "the digit is echoed twice:\n" << item5;
    from = session.mark();
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for("(Return to Menu with ESC key.)", 5s, from)) << session.screen();
    from = session.mark();
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for("Select Number\n", 5s, from)) << session.screen();

    from = session.mark();
    session.send("8");
    session.send(key::enter);
    ASSERT_TRUE(session.wait_for(kJobShellPrompt, 10s, from)) << session.screen();
    EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()))
        << describe_modes(session.terminal_modes());
    type_command(session, "exit");
    EXPECT_TRUE(session.wait_exit(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, StopKey, ::testing::ValuesIn(kDeliverables),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
