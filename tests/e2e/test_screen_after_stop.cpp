// A writer stopped (Ctrl-Z, SIGTSTP) and continued (fg, SIGCONT) draws its screen again: the
// shell has written over it meanwhile, and the keys go on where they were.
#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/pty_peer.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

struct StopCase {
    const char* name;
    std::string keys;    // typed at the menu before the stop
    std::string shown;   // what the screen shows then, and again after the continue
    std::string absent;  // what the screen after the continue does not show
};

const StopCase kStopCases[] = {
    {"AtTheMenu", "", kMenuEnd, ""},
    // Item 1 sends its request until ESC: its screen, not the menu's, is drawn again.
    {"DuringItemOne", "1\r", "Please turn T/U's Power ON.", kMenuEnd},
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScreenAfterStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ScreenAfterStop, IsDrawnAgainWhenTheWriterContinues)
{
    const StopCase& c = GetParam();
    TempDir dir;
    dir.write(kParameterFile, parameter_text({"50:4000", "70:C:\\IMAGE.BIN"}));
    PtyPeer line;
    PtySession s;
    s.start({bin_path("fwriter13"), kParameterFile}, {{"FWRITER_COM1", line.path()}}, dir.path());
    ASSERT_TRUE(s.wait_for(kMenuEnd)) << s.screen();
    size_t from = s.mark();
    if (!c.keys.empty()) {
        s.send(c.keys);
        ASSERT_TRUE(s.wait_for(c.shown, 5s, from)) << s.screen();
        std::this_thread::sleep_for(100ms);
    }
    from = s.mark();
    s.kill(SIGTSTP);
    std::this_thread::sleep_for(200ms);
    s.kill(SIGCONT);
    ASSERT_TRUE(s.wait_for(c.shown, 5s, from)) << "not drawn again:\n" << s.screen().substr(from);
    if (!c.absent.empty()) {
        EXPECT_EQ(s.last_screen().find(c.absent), std::string::npos) << s.last_screen();
    }
    // The keys still work: ESC ends item 1, 8 ends the writer.
    s.send(std::string(c.keys.empty() ? "" : "\x1b") + "8\r");
    const auto status = s.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << s.screen();
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenAfterStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
