// The whole programming sequence of item 4 against a target that takes bytes no faster than
// its line carries them: 64 Kbyte at 115200 bit/s 8E1, about 6 s, go at nearly the line's
// payload rate, and not faster than the line. The 1-Mbyte form is the programming benchmark's.
#include <gtest/gtest.h>

#include "support/program_driver.h"

namespace {

using namespace std::chrono_literals;

TEST(PacedWrite, SixtyFourKbyteGoAtNearlyTheLineRate)
{
    const std::vector<uint8_t> data = program_test::make_data(64 * 1024);
    const auto run = program_test::program_once("fwriter13", data, true, 30s);
    ASSERT_EQ(run.error, "");
    const double line_bytes_per_second = 115200 / 11.0;  // start, 8 data, parity, stop
    const double rate = static_cast<double>(data.size()) / run.seconds;
    EXPECT_GE(rate, 0.8 * line_bytes_per_second) << run.seconds << " s";
    EXPECT_LE(rate, 1.05 * line_bytes_per_second) << run.seconds << " s";
}

}  // namespace
