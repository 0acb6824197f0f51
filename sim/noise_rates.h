// How noisy the line is in one direction, as the command line gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fwsim {

// Chances, each 0 to 1, that one byte in transit is dropped, has one bit flipped, arrives twice,
// or is followed by a random byte. At most one of these happens to a byte.
struct NoiseRates {
    double drop = 0.0;
    double flip = 0.0;
    double duplicate = 0.0;
    double insert = 0.0;

    bool any() const { return drop + flip + duplicate + insert > 0.0; }
};

// "drop=P,flip=P,dup=P,insert=P", any of them, in any order. On failure sets `error`.
std::optional<NoiseRates> parse_noise_rates(std::string_view text, std::string& error);

}  // namespace fwsim
