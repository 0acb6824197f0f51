// The serving loop: carries bytes between the line and the target, at the line rate if asked.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "sim/frame_log.h"
#include "sim/line.h"
#include "sim/status_line.h"
#include "sim/target.h"

namespace fwsim {

// Requests from the signal handlers, and a descriptor that becomes readable when one is made.
struct ServeControl {
    const std::atomic<bool>* stop;
    std::atomic<bool>* power_cycle;
    int wake_fd;
    // A request to write the flash file now, and what does it.
    std::atomic<bool>* save_flash = nullptr;
    std::function<void()> on_save;
    // What takes the unit off when the target's swap time has come (Target::swap_due).
    std::function<void()> on_swap;
};

enum class ServeEnd { stopped, line_gone };

ServeEnd serve(Line& line, Target& target, const LineSettings& settings, FrameLog& log, StatusLine& status,
               const ServeControl& control);

}  // namespace fwsim
