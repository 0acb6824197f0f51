// The ways out of a deliverable while an exchange with the target runs (item 4 waiting for an
// erase that takes the target seconds): SIGTERM, SIGHUP, the interrupt key, the terminal closed
// under the program, and the target gone from the line. On every way out the terminal's modes and
// cursor, and the serial device's settings, are as they were before the start, and the checksum
// file of an earlier run is left whole. The ways out at the menu, after item 8 and after a
// parameter error are in test_start.cpp; the device settings after item 8 and SIGTERM on a device
// set up unlike a raw line are in test_wmode.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/harness.h"
#include "support/wait.h"

namespace {

using namespace fwtest;

struct Deliverable {
    const char* name;
    const char* no_erase_completion;  // code 33
    bool ignores_interrupt;
};

// fwriterk alone lets the interrupt key end the program.
const Deliverable kDeliverables[] = {
    {"fwriter13", "Cannot receive Erase-Completion.\n", true},
    {"fwriter12", "Cannot receive Erase-Completion.\n", true},
    {"fwriterk", "Cannot Receive a elimination completion.\n", false},
    {"hhwriter", "Cannot Receive a elimination completion.\n", true},
};

enum class Way {
    sigterm,  // the program ends by the signal, having put everything back
    sighup,
    interrupt,    // the interrupt key at the terminal: ignored where the program ignores it
    hang_up,      // the terminal's far side closed: the program ends (SIGHUP, or as item 8)
    target_gone,  // the target killed: its side of the line closed; the erase times out
};

struct ExitCase {
    const char* name;
    Way way;
};

const ExitCase kCases[] = {
    {"Sigterm", Way::sigterm},         {"Sighup", Way::sighup},          {"InterruptKey", Way::interrupt},
    {"TerminalHangsUp", Way::hang_up}, {"TargetGone", Way::target_gone},
};

constexpr const char* kOldSumFile = "00000000-00001000:12345678\r\nFULL:00000000";

// Erase of one block, 3 s on the target; the writer gives up after CLRTIME, 1500 ticks (1.5 s).
const char* kParameterFile =
    "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n53:1500\r\n60:PROG1\r\n62:0 1\r\n63:0 1000\r\n70:C:\\IMAGE.BIN\r\n";

class ExitDuringExchange : public ::testing::TestWithParam<std::tuple<Deliverable, ExitCase>> {
protected:
    const Deliverable& deliverable() const { return std::get<0>(GetParam()); }
    Way way() const { return std::get<1>(GetParam()).way; }

    void SetUp() override
    {
        dir.write("W.DAT", kParameterFile);
        dir.write("IMAGE.BIN", std::string(0x1000, '\x5a'));
        dir.write("W.SUM", kOldSumFile);
        target = std::make_unique<TargetSim>(
            std::vector<std::string>{"--quiet", "--erase-time", "3000", "--log", dir.file("target.log")});
        auto modes = device_modes(target->pty_path());
        ASSERT_TRUE(modes.has_value());
        line_before = *modes;
        session.start({bin_path(deliverable().name), "W.DAT"},
                      {{"FWRITER_COM1", target->pty_path()}, {"FWRITER_DRIVE_C", dir.path()}}, dir.path());
        ASSERT_TRUE(session.wait_for("Select Number\n")) << session.screen();
    }

    // Item 3, then item 4 up to the erase request on the line.
    void start_erase()
    {
        size_t from = session.mark();
        session.send("3\r");
        ASSERT_TRUE(session.wait_for("Select Number\n", 10s, from + 1)) << session.screen();
        from = session.mark();
        session.send("4\r");
        ASSERT_TRUE(session.wait_for("Full-pass)", 10s, from)) << session.screen();
        session.send("\r");
        ASSERT_TRUE(wait_until([&] { return read_log().find("rx 85 00 00 00 00 01") != std::string::npos; }, 10s))
            << read_log() << session.screen();
    }

    std::string read_log() const { return dir.exists("target.log") ? dir.read("target.log") : std::string(); }

    void expect_terminal_put_back()
    {
        EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()))
            << "before: " << describe_modes(session.initial_modes())
            << "\nafter: " << describe_modes(session.terminal_modes());
        const std::string raw = session.raw();
        ASSERT_NE(raw.rfind("\x1b[?25l"), std::string::npos);
        EXPECT_GT(raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l")) << "the cursor stays hidden";
    }

    void expect_line_put_back()
    {
        auto after = device_modes(target->pty_path());
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(same_modes(line_before, *after))
            << "before: " << describe_modes(line_before) << "\nafter: " << describe_modes(*after);
    }

    // Item 4 runs on to code 33 (its erase times out), then item 8 ends the program.
    void expect_erase_time_out_then_item_8(size_t from)
    {
        ASSERT_TRUE(session.wait_for(deliverable().no_erase_completion, 10s, from)) << session.screen();
        ASSERT_TRUE(session.wait_for("(Return to Menu with ESC key.)", 5s, from)) << session.screen();
        from = session.mark();
        session.send("\x1b");
        ASSERT_TRUE(session.wait_for("Select Number\n", 5s, from)) << session.screen();
        session.send("8\r");
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }

    TempDir dir;
    std::unique_ptr<TargetSim> target;
    PtySession session;
    termios line_before{};
};

TEST_P(ExitDuringExchange, PutsTheMachineBack)
{
    ASSERT_NO_FATAL_FAILURE(start_erase());
    const size_t from = session.mark();
    switch (way()) {
    case Way::sigterm:
    case Way::sighup: {
        const int sig = way() == Way::sigterm ? SIGTERM : SIGHUP;
        session.kill(sig);
        auto status = session.wait_exit(5s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->killed_by(sig)) << status->describe();
        expect_terminal_put_back();
        expect_line_put_back();
        break;
    }
    case Way::interrupt: {
        session.send(key::ctrl_c);
        if (deliverable().ignores_interrupt) {
            ASSERT_NO_FATAL_FAILURE(expect_erase_time_out_then_item_8(from));
        } else {
            auto status = session.wait_exit(5s);
            ASSERT_TRUE(status.has_value()) << session.screen();
            EXPECT_TRUE(status->killed_by(SIGINT)) << status->describe();
        }
        expect_terminal_put_back();
        expect_line_put_back();
        break;
    }
    case Way::hang_up: {
        // The terminal is gone with its modes; what is left to put back is the line.
        session.hang_up();
        auto status = session.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->killed_by(SIGHUP) || status->exited_with(0)) << status->describe();
        expect_line_put_back();
        break;
    }
    case Way::target_gone: {
        // The device goes with the target: there are no settings left to compare.
        kill(target->pid(), SIGKILL);
        target->stop();
        ASSERT_NO_FATAL_FAILURE(expect_erase_time_out_then_item_8(from));
        expect_terminal_put_back();
        break;
    }
    }
    EXPECT_EQ(dir.read("W.SUM"), kOldSumFile) << "the walk never came to its checksum file";
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ExitDuringExchange,
                         ::testing::Combine(::testing::ValuesIn(kDeliverables), ::testing::ValuesIn(kCases)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
                         });

}  // namespace
