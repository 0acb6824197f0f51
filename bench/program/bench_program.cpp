// The whole programming sequence of menu item 4 (designation, erase, 128 blocks of 8 Kbyte, end
// frame, full checksum, checksum file) for a 1-Mbyte write range, through a deliverable in a
// pseudo-terminal and fwtarget on the pseudo-terminal that is its COM1, against the same Mbyte
// written in plain 4-Kbyte pieces into the same kind of pair, in one run. Each programming run
// starts from a flash of zeros and ends with the flash and the checksum file checked.
//
//   bench_program [deliverable] [rounds]              unpaced, median of the rounds (7)
//   bench_program --paced [deliverable] [kbytes]      fwtarget paced at the line rate (1024 Kbyte)
//
// The line is 115200 bit/s 8E1 (38400 for the deliverables whose parameter file stops at 51200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/pty_copy.h"
#include "support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRange = size_t{1} << 20;
// A virtual machine's processors speed up only after some time of load (see bench_line_throughput).
constexpr auto kWarmUp = std::chrono::milliseconds(500);

int unpaced(const std::string& deliverable, int rounds)
{
    const std::vector<uint8_t> data = program_test::make_data(kRange);
    for (const auto until = Clock::now() + kWarmUp; Clock::now() < until;)
        bench::plain_copy(data);
    std::vector<double> copies, programs, ratios;
    for (int round = 0; round < rounds; ++round) {
        const double copy = bench::plain_copy(data);
        if (copy < 0) {
            std::fprintf(stderr, "plain copy: data did not arrive whole\n");
            return 1;
        }
        const auto run = program_test::program_once(deliverable, data, false, std::chrono::seconds(60));
        if (!run.error.empty()) {
            std::fprintf(stderr, "%s, round %d: %s\n", deliverable.c_str(), round + 1, run.error.c_str());
            return 1;
        }
        copies.push_back(copy);
        programs.push_back(run.seconds);
        ratios.push_back(run.seconds / copy);
    }
    const double copy = bench::median(copies), program = bench::median(programs);
    std::printf("1 Mbyte through a pseudo-terminal (median of %d rounds; flash and checksum file checked):\n", rounds);
    std::printf("  plain copy, 4-Kbyte writes:               %8.1f ms\n", copy * 1e3);
    std::printf("  %-10s item 4, Enter to code 3:       %8.1f ms  (best %.1f, worst %.1f)\n", deliverable.c_str(),
                program * 1e3, *std::min_element(programs.begin(), programs.end()) * 1e3,
                *std::max_element(programs.begin(), programs.end()) * 1e3);
    std::printf("  ratio programming / plain copy:          %8.2f  (goal: at most 5)\n", program / copy);
    // Each round's copy runs just before its programming: the round's own ratio is the one the
    // machine's moments of load touch least.
    std::printf("  the rounds' own ratios, median:          %8.2f  (best %.2f, worst %.2f)\n", bench::median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}

int paced(const std::string& deliverable, size_t bytes)
{
    const std::vector<uint8_t> data = program_test::make_data(bytes);
    const unsigned bit_rate = program_test::limits_of(deliverable).rate;
    const double line_bytes_per_second = bit_rate / 11.0;  // 8E1: start, 8 data, parity, stop
    const double line_seconds = static_cast<double>(bytes) / line_bytes_per_second;
    const auto timeout = std::chrono::milliseconds(static_cast<long>(line_seconds * 1500) + 10000);
    const auto run = program_test::program_once(deliverable, data, true, timeout);
    if (!run.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", deliverable.c_str(), run.error.c_str());
        return 1;
    }
    const double rate = static_cast<double>(bytes) / run.seconds;
    std::printf("%zu data bytes, fwtarget paced at %u bit/s 8E1 (flash and checksum file checked):\n", bytes, bit_rate);
    std::printf("  %-10s item 4, Enter to code 3: %.2f s\n", deliverable.c_str(), run.seconds);
    std::printf("  payload rate: %.1f bytes/s, %.2f %% of the line's %.1f (goal: at least 98 %%)\n", rate,
                100 * rate / line_bytes_per_second, line_bytes_per_second);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool pace = !args.empty() && args[0] == "--paced";
    if (pace)
        args.erase(args.begin());
    const std::string deliverable = !args.empty() ? args[0] : "fwriter13";
    const long number = args.size() > 1 ? std::atol(args[1].c_str()) : 0;
    if (pace)
        return paced(deliverable, number > 0 ? static_cast<size_t>(number) * 1024 : kRange);
    return unpaced(deliverable, number > 0 ? static_cast<int>(number) : 7);
}
