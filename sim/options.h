// Command line of fwtarget.
#pragma once

#include <cstddef>
#include <string>

#include "sim/faults.h"
#include "sim/noise_rates.h"
#include "sim/target.h"

namespace fwsim {

struct LineSettings {
    unsigned rate = 9600;
    char parity = 'E';  // 'N', 'O' or 'E'
    int data_bits = 8;
    int stop_bits = 1;
    bool pace = false;  // receive and answer no faster than the line rate

    // Bits of one character on the line: start, data, parity, stop.
    int bits_per_char() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
};

struct Options {
    bool pty = false;
    std::string device;
    LineSettings line;
    std::string flash_file;
    std::size_t flash_size = std::size_t{1} << 20;
    std::size_t erase_block = std::size_t{64} << 10;
    TargetTiming timing;
    UnitSupply supply;  // numbered once --units, --swap-after or --new-unit is given
    FaultPlan faults;
    NoiseRates received_noise;  // on the bytes the target takes from the line
    NoiseRates sent_noise;      // on the bytes it sends
    std::string log_file;
    bool quiet = false;
};

enum class ParseOutcome { run, help, version, error };

// Fills `options` from the command line. On error `error` holds a one-line reason.
ParseOutcome parse_options(int argc, char** argv, Options& options, std::string& error);

const char* help_text();

}  // namespace fwsim
