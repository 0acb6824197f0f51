#pragma once
// A file of JSON lines, as the writers' result records and fwbench's --result file are: every
// line parsed on its own (nlohmann::json throws on a line that is not whole JSON).
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fwtest {

namespace detail {
inline std::vector<nlohmann::json> json_lines(const std::string& path, bool whole_lines_only)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line) && !(whole_lines_only && in.eof());)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}
}  // namespace detail

// A finished file: every line, the last one with or without its newline.
inline std::vector<nlohmann::json> read_json_lines(const std::string& path)
{
    return detail::json_lines(path, false);
}

// The same of a file another program is appending to: a last line without its newline is still
// being written (a line that spans two pages of the file can be read half) and is left out.
inline std::vector<nlohmann::json> read_json_lines_so_far(const std::string& path)
{
    return detail::json_lines(path, true);
}

}  // namespace fwtest
