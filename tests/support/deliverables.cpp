/*
 * Keeps one table of the writers under test and derives from its entries the request names, log
 * lines and terminal text that tests compare against.
 */
#include "support/deliverables.h"

#include <cstdio>
#include <stdexcept>

namespace fwtest {

const std::vector<Deliverable>& all_deliverables()
{
    static const std::vector<Deliverable> all = {
        {"fwriter13", true, true, {0xD6}, true, true, false},
        {"fwriter12", true, true, {0xD6}, true, true, false},
        {"fwriterk", false, false, {0xD6, 0x55, 0xFF}, false, false, true},
        {"hhwriter", true, false, {0xD6}, true, false, false},
    };
    return all;
}

const Deliverable& deliverable(const std::string& name)
{
    // The reference returned points into the static table, so it stays valid after the call; an
    // unknown name throws.
    for (const Deliverable& d : all_deliverables())
        if (name == d.name)
            return d;
    throw std::out_of_range("no deliverable " + name);
}

std::vector<Deliverable> deliverables(const std::vector<std::string>& names)
{
    std::vector<Deliverable> chosen;
    for (const std::string& name : names)
        chosen.push_back(deliverable(name));
    return chosen;
}

std::string comparison_request(const Deliverable& d)
{
    return d.comparison_frame ? "fcmp" : "fchk";
}

std::string comparison_frame_logged(const Deliverable& d, uint32_t expected)
{
    if (!d.comparison_frame)
        return "rx 86";
    char frame[32];
    // Most significant byte first: 0x00012345 gives "rx 89 00 01 23 45". The top byte needs no
    // mask, as the shift leaves only eight bits.
    std::snprintf(frame, sizeof frame, "rx 89 %02x %02x %02x %02x", expected >> 24, (expected >> 16) & 0xFF,
                  (expected >> 8) & 0xFF, expected & 0xFF);
    return frame;
}

std::string block_progress_lines(size_t blocks)
{
    std::string text = "Now programming flash :-\r\n";  // as the terminal got it: LF as CR LF
    // Numbers start at 0 and each ends in a bare CR: two blocks add "Block 0\rBlock 1\r", zero
    // blocks add nothing.
    for (size_t block = 0; block < blocks; ++block)
        text += "Block " + std::to_string(block) + "\r";
    return text;
}

}  // namespace fwtest
