// The bench around the target: units taken off the slot keep their flash in files of their own,
// and every move is told on standard output and in the frame log.
#pragma once

#include <cstdint>
#include <string>

#include "sim/flash.h"
#include "sim/frame_log.h"
#include "sim/target.h"

namespace fwsim {

class Bench {
public:
    // `flash_file` empty: the units keep no files.
    Bench(Target& target, const Flash& flash, std::string flash_file, FrameLog& log);

    // "unit 1 on", for the unit on the slot at the start.
    void start();
    // The operator's move: the unit off the slot, its flash written, and the next one on, switched
    // on, or "no more units".
    void swap(Clock::time_point now);
    // The unit on the slot writes its file. Returns how many units' flash was not written in the
    // whole run (each said as it happened), for the exit status.
    std::uint32_t stop();

private:
    // Appends the outcome to `text`; false when the file was not written.
    bool save_unit(std::string& text);
    void tell(const std::string& text);

    Target& target_;
    const Flash& flash_;
    std::string flash_file_;
    FrameLog& log_;
    std::uint32_t lost_ = 0;
};

}  // namespace fwsim
