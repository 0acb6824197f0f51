// COM1's wiring: what a line driver learns when the program's start could not wire COM1, and that
// a later open that works, and a close, leave no stale reason behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/wiring.h"
#include "support/pty_peer.h"

namespace {

TEST(Wiring, Com1WithoutADeviceSaysWhyUntilAnOpenWorks)
{
    fwtest::PtyPeer peer{fwtest::PtyPeer::com1};
    const std::string not_wired = "COM1 is not wired to a host device";
    const std::string missing = "/nonexistent/ttyX";
    struct Step {
        const char* what;
        const std::string* device;  // nullptr: the step closes COM1
        bool open;
        std::string reason;  // when not open
    };
    const Step steps[] = {
        {"a missing device", &missing, false, "cannot open COM1 device " + missing + ": No such file or directory"},
        {"the far end of a pair", &peer.path(), true, ""},
        {"the close", nullptr, false, not_wired},
        {"the missing device again", &missing, false,
         "cannot open COM1 device " + missing + ": No such file or directory"},
    };
    std::string reason;
    EXPECT_FALSE(com1_is_open(&reason));
    EXPECT_EQ(reason, not_wired);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.device) {
            setenv("FWRITER_COM1", step.device->c_str(), 1);
            com1_open();
        } else {
            com1_close();
        }
        reason.clear();
        EXPECT_EQ(com1_is_open(&reason), step.open);
        EXPECT_EQ(reason, step.reason);
    }
}

TEST(Wiring, RequireOpenEndsTheProgramWithTheReasonAndStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("FWRITER_COM1", "/nonexistent/ttyX", 1);
    com1_open();
    EXPECT_EXIT(com1_require_open(), ::testing::ExitedWithCode(1),
                "^cannot open COM1 device /nonexistent/ttyX: No such file or directory\n$");
}

}  // namespace
