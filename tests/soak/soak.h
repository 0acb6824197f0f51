#pragma once
// The soak test: a writer driven through items 3, 4, 2, 6 and 7 over and over against a target
// on a noisy line, with short time-outs. Every run must end with a code its item can end with,
// within the item's time-outs plus a second, and every run that shows code 3 must leave the
// target's flash equal to the write-data file over the write range.
#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fwsoak {

struct SoakOptions {
    int runs = 40;
    // The writers to drive, one session each in turn.
    std::vector<std::string> deliverables = {"fwriter13", "fwriter12", "fwriterk", "hhwriter"};
    int runs_per_session = 10;  // then a new writer and target, with the next seed
    uint32_t seed = 1;
    std::ostream* progress = nullptr;  // one line per run when given
    // When it turns true no further run starts: the soak ends after the run under way.
    const std::atomic<bool>* stop = nullptr;
};

struct SoakFigures {
    int runs = 0;
    std::map<int, std::map<int, int>> codes;  // item -> code shown (0: none) -> runs
    int unexpected_codes = 0;                 // a code the item cannot end with, or a screen of no code
    int hangs = 0;                            // no outcome within the item's time-outs plus a second
    int writer_ended = 0;                     // the writer ended by itself in a run
    int flash_checks = 0;                     // runs with code 3, whose flash was compared
    int flash_mismatches = 0;                 // ... and differed from the write-data file
    int wrong_success = 0;                    // success shown with a wrong flash or a wrong checksum record
    double slowest_share = 0.0;               // the longest run as a share of its bound
    std::vector<std::string> problems;        // what each bad run showed
    bool stopped = false;                     // ended by `stop` before its runs were done

    bool clean() const;
    void print(std::ostream& out) const;
};

SoakFigures run_soak(const SoakOptions& options);

}  // namespace fwsoak
