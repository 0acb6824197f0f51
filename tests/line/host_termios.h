#pragma once
// The host device's settings as the kernel holds them (read with TCGETS2), kept apart from the
// C library's termios, whose header clashes with the kernel's.
#include <cstdint>

namespace linetest {

struct HostLine {
    uint32_t out_rate = 0;  // bits per second
    int data_bits = 0;      // 5..8
    bool parity = false;
    bool odd = false;
    bool two_stop_bits = false;
    bool canonical = false;
    bool operator==(const HostLine&) const = default;
};

bool read_host_line(int fd, HostLine* line);
// Sets a recognisable cooked state: `rate` bit/s, 7 data bits, even parity, canonical input.
bool set_host_cooked(int fd, uint32_t rate);

}  // namespace linetest
