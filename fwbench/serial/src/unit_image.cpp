#include "fwbench/unit_image.h"

#include <cstdio>
#include <cstdlib>

namespace fwbench {

namespace {

constexpr int kOpeningDesignation = 3;  // the walk designates code 3 before the table's entries

// The parameter file as the writer's reader sees it: up to a 0x1A, its lines without CR.
std::vector<std::string> dos_lines(const std::string& text)
{
    std::vector<std::string> lines;
    const std::string body = text.substr(0, text.find('\x1A'));
    for (size_t from = 0; from < body.size();) {
        const size_t end = std::min(body.find('\n', from), body.size());
        std::string line;
        for (size_t i = from; i < end; ++i)
            if (body[i] != '\r')
                line += body[i];
        lines.push_back(line);
        from = end + 1;
    }
    return lines;
}

bool is_line(const std::string& line, const char* number)
{
    return line.size() > 3 && line[0] == number[0] && line[1] == number[1] && line[2] == ':';
}

}  // namespace

WriteLayout read_write_layout(const std::string& parameter_text)
{
    WriteLayout layout;
    uint32_t block = 128u << (kOpeningDesignation - 1);
    for (const std::string& line : dos_lines(parameter_text)) {
        const char* value = line.c_str() + 3;
        if (is_line(line, "61")) {
            const long code = std::strtol(value, nullptr, 10);
            if (code >= 1 && code <= 7)
                block = 128u << (code - 1);
        } else if (is_line(line, "63")) {
            char* end = nullptr;
            const unsigned long start = std::strtoul(value, &end, 16);
            const unsigned long stop = std::strtoul(end, nullptr, 16);
            layout.ranges.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(stop), block});
        } else if (is_line(line, "70")) {
            layout.data_file = line.substr(3);
            layout.has_data_file = true;
        } else if (is_line(line, "72")) {
            layout.line72 = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
        }
    }
    return layout;
}

bool place_serial(const WriteLayout& layout, const SerialField& field, size_t image_size, SerialPlace& place,
                  std::string& error)
{
    const uint64_t first = field.address, end = uint64_t{field.address} + field.width();
    char where[64];
    std::snprintf(where, sizeof where, "0x%X to 0x%llX", field.address, static_cast<unsigned long long>(end - 1));
    for (size_t i = 0; i < layout.ranges.size(); ++i) {
        const WriteLayout::Range& range = layout.ranges[i];
        if (first < range.start || end > range.end)
            continue;
        if (end > image_size) {
            error = "--serial " + field.text() + ": the value's bytes " + where + " lie beyond the end of the write-data file " +
                    layout.data_file + " (" + std::to_string(image_size) + " bytes)";
            return false;
        }
        place.range = i;
        place.bytes_before_block = (first - range.start) / range.block * range.block;
        return true;
    }
    error = "--serial " + field.text() + ": the value's bytes " + where +
            " are not inside one write range (line 63) of the parameter file";
    return false;
}

bool serial_block_sent(const SerialPlace& place, const WriteLayout& layout, const std::vector<RangeSum>& ranges)
{
    const WriteLayout::Range& mine = layout.ranges[place.range];
    for (const RangeSum& range : ranges)
        if (static_cast<uint32_t>(range.start) == mine.start && static_cast<uint32_t>(range.end) == mine.end)
            return range.bytes > place.bytes_before_block;
    return false;
}

uint32_t byte_sum(const std::string& bytes)
{
    uint32_t sum = 0;
    for (const char b : bytes)
        sum += static_cast<unsigned char>(b);
    return sum;
}

std::string unit_image(const std::string& base, const SerialField& field, const SerialValue& value)
{
    std::string image = base;
    image.replace(field.address, value.bytes.size(), value.bytes);
    return image;
}

uint32_t unit_fullsum(uint32_t expected, const std::string& base, const SerialField& field, const SerialValue& value)
{
    return expected + byte_sum(value.bytes) - byte_sum(base.substr(field.address, value.bytes.size()));
}

std::string unit_image_name(const WriteLayout& layout)
{
    const size_t cut = layout.data_file.find_last_of("\\/:");
    const std::string name = cut == std::string::npos ? layout.data_file : layout.data_file.substr(cut + 1);
    return name.empty() ? "UNIT.BIN" : name;
}

std::string unit_parameter_text(const std::string& parameter_text, const std::string& image_name,
                                std::optional<uint32_t> fullsum)
{
    const size_t body_end = std::min(parameter_text.find('\x1A'), parameter_text.size());
    std::string out;
    bool named = false;
    bool crlf = false;
    char sum_text[16] = "";
    if (fullsum)
        std::snprintf(sum_text, sizeof sum_text, "%08X", *fullsum);
    for (size_t from = 0; from < body_end;) {
        const size_t end = std::min(parameter_text.find('\n', from), body_end);
        std::string line = parameter_text.substr(from, end - from);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr)
            line.pop_back();
        crlf |= cr;
        if (is_line(line, "70")) {
            line = "70:" + image_name;
            named = true;
        } else if (fullsum && is_line(line, "72")) {
            line = std::string("72:") + sum_text;
        }
        out += line;
        if (cr)
            out += '\r';
        if (end < body_end)
            out += '\n';
        from = end + 1;
    }
    if (!named) {
        if (!out.empty() && out.back() != '\n')
            out += crlf ? "\r\n" : "\n";
        out += "70:" + image_name + (crlf ? "\r\n" : "\n");
    }
    return out + parameter_text.substr(body_end);
}

}  // namespace fwbench
