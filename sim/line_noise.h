// A noisy line: bytes dropped, flipped, duplicated or inserted at random on their way between
// the target and the line, and a random choice of the fault rules for a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sim/faults.h"
#include "sim/line.h"
#include "sim/noise_rates.h"

namespace fwsim {

// The noise of one direction.
class ByteNoise {
public:
    ByteNoise(const NoiseRates& rates, std::uint32_t seed) : rates_(rates), random_(seed) {}

    // What arrives of `byte`: nothing, one byte or two, appended to `out`.
    void pass(std::uint8_t byte, std::vector<std::uint8_t>& out);

private:
    NoiseRates rates_;
    std::mt19937 random_;
};

// Wraps a line: what is read from it passes the noise of the received direction, what is
// written to it the noise of the sent direction.
std::unique_ptr<Line> noisy_line(std::unique_ptr<Line> line, const NoiseRates& received, const NoiseRates& sent,
                                 std::uint32_t seed);

// A fault rule for the n-th command of `kind`, picked at random among those that can change its
// answer, with its value at random too (delays and gaps up to `longest_ms`).
FaultRule random_fault(Kind kind, std::uint32_t n, std::uint32_t longest_ms, std::mt19937& random);

}  // namespace fwsim
