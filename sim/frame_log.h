// The --log file: one line per received frame and per answer, in hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "sim/target.h"

namespace fwsim {

class FrameLog {
public:
    FrameLog() = default;
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // Creates (or empties) the file. Returns an error text, empty on success.
    std::string open(const std::string& path);
    bool active() const { return file_ != nullptr; }

    void received(RxFate fate, std::span<const std::uint8_t> bytes);
    void sent(const Outgoing& out);
    // A line of its own about the bench ("unit 2 on").
    void note(std::string_view text);

private:
    void line(std::string_view tag, std::span<const std::uint8_t> bytes);
    std::FILE* file_ = nullptr;
};

}  // namespace fwsim
