#pragma once
// The four deliverables as the tests tell them apart: the line driver and the points of the
// target traffic and of the screen in which they differ (their wording is in writer_texts.h).
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace fwtest {

struct Deliverable {
    const char* name;
    bool own_uart;             // its own UART driver; else the comm kit (even parity, one stop bit)
    bool highest_rate_115200;  // else 51200 bit/s and addresses below 1 Mbyte
    // What item 3 repeats from the foreground until the ACK.
    std::vector<uint8_t> write_mode_request;
    bool bell;              // rung when a write-mode request starts
    bool comparison_frame;  // item 6 and the gang form send 0x89 and the expected sum, else 0x86 alone
    bool block_progress;    // "Now programming flash :-" and "Block %d\r" during the block transfers
};

inline void PrintTo(const Deliverable& d, std::ostream* os)
{
    *os << d.name;
}

// fwriter13, fwriter12, fwriterk, hhwriter.
const std::vector<Deliverable>& all_deliverables();
// Throws std::out_of_range for a name it does not know.
const Deliverable& deliverable(const std::string& name);
// The deliverables by name, in the order given.
std::vector<Deliverable> deliverables(const std::vector<std::string>& names);

// The comparison request of item 6 and of the gang form: the simulator's name for it in its
// fault options ("fcmp" or "fchk"), and the frame as its log shows it ("rx 89 12 34 56 78").
std::string comparison_request(const Deliverable& d);
std::string comparison_frame_logged(const Deliverable& d, uint32_t expected);

// What a deliverable with the block progress writes to the terminal during a transfer of
// `blocks` blocks: the heading line, then each block number rewritten in place.
std::string block_progress_lines(size_t blocks);

}  // namespace fwtest
