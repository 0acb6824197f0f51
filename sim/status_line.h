// One line on standard error that shows what the target is doing, redrawn in place.
#pragma once

#include <string>

#include "sim/target.h"

namespace fwsim {

// Text of the status line for a view of the target (no line end).
std::string describe(const TargetView& view);

class StatusLine {
public:
    // Shows nothing unless `enabled` and standard error is a terminal.
    explicit StatusLine(bool enabled);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Redraws when the text changed, at most about ten times a second.
    void show(const TargetView& view, Clock::time_point now);
    // Leaves the last text standing and moves to a new line.
    void finish();

private:
    bool enabled_;
    std::string shown_;
    Clock::time_point last_draw_{};
};

}  // namespace fwsim
