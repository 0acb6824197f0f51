#pragma once
// A file of JSON lines, as the writers' result records and fwbench's --result file are: every
// line parsed on its own (nlohmann::json throws on a line that is not whole JSON).
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fwtest {

inline std::vector<nlohmann::json> read_json_lines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

}  // namespace fwtest
