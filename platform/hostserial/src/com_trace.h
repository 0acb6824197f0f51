#pragma once
// The COM1 trace (FWRITER_TRACE): every byte sent and received, time-stamped, in hex with its
// printable character, and one line per change of the line's settings, e.g.
//
//      0.000000 line 9600 8E1 DTR=1 RTS=1
//      0.010321 TX d6                                                .
//      0.012004 RX 81 00 41                                          ..A
//
// Times are seconds of the monotonic clock since the trace began. Each line is written to the
// file whole with one write, so a trace cut short by a crash still holds every line up to it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class ComTrace {
public:
    enum class Direction { tx, rx };

    // Opens (creates or truncates) the file; false with a reason when it cannot.
    bool open(const std::string& path, const std::string& device, std::string* error);
    void close();
    bool active() const { return fd_ >= 0; }

    void bytes(Direction direction, const uint8_t* data, size_t n);
    void settings(const std::string& line, bool dtr, bool rts);
    void note(const std::string& text);

private:
    void put_line(const std::string& text);

    std::mutex mu_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
};
