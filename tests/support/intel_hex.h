#pragma once
// Intel HEX record text for tests and benchmarks: one record line with its checksum, without
// the line end (callers add CR LF, LF or nothing, as the case needs).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fwtest {

inline std::string hex_record(int type, unsigned offset, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                           static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char pair[3];
    for (uint8_t v : b) {
        sum += v;
        std::snprintf(pair, sizeof pair, "%02X", v);
        line += pair;
    }
    std::snprintf(pair, sizeof pair, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + pair;
}

// A type 02 record: the segment base of the data records after it.
inline std::string segment_record(unsigned segment)
{
    return hex_record(2, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

inline std::string end_record()
{
    return hex_record(1, 0, {});
}

}  // namespace fwtest
