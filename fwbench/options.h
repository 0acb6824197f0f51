#pragma once
// Command line of fwbench.
#include <string>
#include <vector>

#include "fwbench/station_serial.h"

namespace fwbench {

// Write mode, item 4 with line 70's file, ESC at its message, end.
inline constexpr const char kDefaultKeys[] = "3\n4\n\n \0338\n";

struct Options {
    std::string deliverable = "fwriter13";
    std::string keys_file;    // empty: kDefaultKeys
    std::string result_file;  // empty: the lines are not kept
    std::string parameter_file;
    std::vector<std::string> devices;
    bool station = false;     // every slot writes one unit after another until stopped
    long count = 0;           // a station stops after this many units passed; 0: no limit
    std::string db_file;      // the station database; empty: fwbench.db in the current folder
    SerialOptions serial;     // (station) each unit's own value; an empty field: none
};

// A station's write job, once a unit has answered: item 4 with line 70's file.
inline constexpr const char kStationWriteKeys[] = "4\n\n";

enum class ParseOutcome { run, help, version, error };

ParseOutcome parse_options(int argc, char** argv, Options& options, std::string& error);
const char* help_text();

}  // namespace fwbench
