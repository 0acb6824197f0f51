#pragma once
// A unit's own write data at a station: the base write-data image with the unit's value at its
// address, and the copy of the parameter file that has the unit's writer write it and compare
// the unit's own full checksum. It makes no system call: files come and go as bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/final_record.h"
#include "fwbench/serial_values.h"

namespace fwbench {

// What a parameter file says of its write, read as the writer reads it (DOS text: CR dropped,
// 0x1A ends it; "NN:value" lines).
struct WriteLayout {
    struct Range {
        uint32_t start = 0, end = 0;  // end exclusive
        uint32_t block = 512;         // the block size the designation before it sets
    };
    std::vector<Range> ranges;            // the write ranges (lines 63) in the order of the table
    std::string data_file = "a:\\CHAR";  // line 70
    bool has_data_file = false;
    std::optional<uint32_t> line72;      // the last line 72
};
WriteLayout read_write_layout(const std::string& parameter_text);

// Where a value lies in the job: its range, and how many bytes of that range come before the
// first block that holds any byte of it.
struct SerialPlace {
    size_t range = 0;
    int64_t bytes_before_block = 0;
};
// False with `error` when the value is not inside one write range or not inside the image.
bool place_serial(const WriteLayout& layout, const SerialField& field, size_t image_size, SerialPlace& place,
                  std::string& error);

// Whether any byte of the block holding the value reached the unit, by the ranges of the write's
// record (a range is there once its transfer ended, well or not; one not there was not begun).
bool serial_block_sent(const SerialPlace& place, const WriteLayout& layout, const std::vector<RangeSum>& ranges);

// The 32-bit sum of every byte.
uint32_t byte_sum(const std::string& bytes);

// The base image with the value in place.
std::string unit_image(const std::string& base, const SerialField& field, const SerialValue& value);
// The full checksum of a unit written with `value`: `expected` (the base's) plus what the value's
// bytes add, less what the base's bytes there had.
uint32_t unit_fullsum(uint32_t expected, const std::string& base, const SerialField& field, const SerialValue& value);

// The name the unit's image has in its folder: line 70's last part, without drive or folder.
std::string unit_image_name(const WriteLayout& layout);
// The unit's copy of the parameter file: line 70 names `image_name` (found in the unit folder,
// having no drive), and, with `fullsum`, every line 72 holds it. Every other byte as it was.
std::string unit_parameter_text(const std::string& parameter_text, const std::string& image_name,
                                std::optional<uint32_t> fullsum);

}  // namespace fwbench
