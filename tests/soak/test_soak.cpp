// The short form of the soak test: a few dozen runs of items 3, 4, 2, 6 and 7 on a noisy line,
// each writer with its own session. The long form is tools/soak.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "soak/soak.h"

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
