// The short form of the soak test: a few dozen runs of items 3, 4, 2, 6 and 7 on a noisy line,
// each writer with its own session. The long form is tools/soak.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "soak/soak.h"
#include "support/harness.h"

TEST(Soak, NoisyLineEveryRunEndsWithItsCodesInTimeAndCodeThreeMeansTheFlashIsRight)
{
    fwsoak::SoakOptions options;
    options.runs = 40;
    options.runs_per_session = 10;
    options.seed = 1;
    const fwsoak::SoakFigures figures = fwsoak::run_soak(options);
    std::ostringstream report;
    figures.print(report);
    std::cout << report.str();
    EXPECT_EQ(figures.runs, 40);
    EXPECT_TRUE(figures.clean()) << report.str();
    EXPECT_GT(figures.flash_checks, 0) << "no run wrote the flash: the noise leaves nothing to check";
}

// The long form stopped with SIGTERM ends its writer and its simulator and removes its folder.
TEST(Soak, LongFormStoppedBySigtermLeavesNothingBehind)
{
    using namespace fwtest;
    const TempDir tmp;  // the soak's temporary folder
    PtySession session;
    session.start({bin_path("soak"), "1000", "1"}, {{"TMPDIR", tmp.path()}});
    ASSERT_TRUE(session.wait_for("run 1 ", 60s)) << session.screen();
    const std::vector<pid_t> children = child_processes(session.pid());
    EXPECT_GE(children.size(), 2u);  // the writer and the simulator
    EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
    session.kill(SIGTERM);
    const auto status = session.wait_exit(30s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe() << "\n" << session.screen();
    EXPECT_NE(session.screen().find(" runs, stopped by a signal\n"), std::string::npos) << session.screen();
    for (pid_t child : children)
        EXPECT_EQ(process_state(child), 0) << "process " << child << " is still there";
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}
