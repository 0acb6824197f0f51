#pragma once
// The station: every slot (one device each) writes one unit after another until the station is
// stopped. A slot's writer waits for a unit with the write-mode request, writes it, checks its
// full checksum and ends; its unit's final record goes into the station database (and the
// result file), and the next writer waits for the next unit.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/station_serial.h"
#include "fwbench/unit.h"

namespace fwbench {

struct SlotDevice {
    std::string label;  // empty: the device's path names the slot
    std::string path;
};

struct StationSettings {
    WriterJob job;                  // keys: the write job once a unit has answered
    std::vector<SlotDevice> slots;
    std::string db_path;
    std::string run_folder;         // the station's unit folders are below it
    std::optional<long> count;      // stop after this many units passed
    bool compare = true;            // the parameter file has line 72: item 6 checks the write
    bool terminal = false;          // the table on a terminal; plain lines otherwise
    // Each unit's own value (--serial), from the ledger in the database.
    std::optional<StationSerial> serial;
    // A final record as a JSON line for the result file; false when it was lost.
    std::function<bool(const std::string&)> append_result;
};

// Runs the station until it is stopped; the exit status.
int run_station(const StationSettings& settings, int signal_fd);

// Whether a parameter file has a line 72 (the expected full checksum), read as DOS text.
bool has_line_72(const std::string& parameter_text);

}  // namespace fwbench
