#pragma once
// The final record of one unit: what fwbench knows of a unit once it has ended, whatever
// happened. Every unit of every run (and, at a station, every unit of every slot) gets exactly
// one, written as a JSON line ("final": true) and, at a station, as a row of the station
// database. Progress lines and the writers' item records stay apart from it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace fwbench {

enum class Outcome {
    written,          // the write (item 4 or 2) ended with code 3
    failed,           // the writer showed a failure of the write or of the comparison
    no_answer,        // the unit gave no write-mode answer (code 18)
    could_not_start,  // the unit folder, the writer or its device could not be had
    stopped,          // stopped by the operator (Ctrl-C, SIGTERM) before it ended
};

// "written", "failed", "no answer", "could not start", "stopped".
const char* outcome_name(Outcome outcome);
std::optional<Outcome> outcome_from_name(const std::string& name);

struct RangeSum {
    int32_t start = 0;
    int32_t end = 0;
    uint32_t sum = 0;
    int64_t bytes = 0;
};

struct FinalRecord {
    std::string run;       // the run's name: its folder's last part (DATE-TIME)
    int unit = 0;          // 1 ... N in a batch run; the unit's number over the station's life
    int slot = 0;          // 1 ... devices, in the order of the command line
    std::string label;     // LABEL of LABEL=DEVICE, or empty
    std::string device;    // the device as given
    std::string folder;    // the unit folder
    std::string deliverable;
    std::string paramfile;
    std::string started;   // local time, ISO 8601 with offset
    std::string ended;
    double seconds = 0;    // from the writer's start to its end (a station: the cycle time)
    Outcome outcome = Outcome::failed;
    std::optional<int> code;  // the writer's message code, when it showed one
    std::string message;      // the writer's own message on one line, or fwbench's reason
    std::vector<RangeSum> ranges;
    std::optional<uint32_t> fullsum;           // the target's full checksum, when read
    std::optional<uint32_t> expected_fullsum;  // line 72, when compared
    bool device_lost = false;                  // the device went away during the unit
    // A station's value for the unit (--serial), and what became of it: "spent" (the unit
    // passed), "void" (it failed after the block holding the value was sent, or its station
    // ended meanwhile: never handed out again) or "returned" (it failed before: handed out again).
    std::optional<std::string> serial;
    std::string serial_state;
};

// The record as one JSON line without its line end: {"final":true,"run":...}. The fields that
// may be missing (code, fullsum, expected_fullsum, serial, serial_state) are null then.
std::string final_record_line(const FinalRecord& record);
// A final record read back from its line; nothing for any other line (a progress line, an item
// record, a line that is not JSON) or a final record that lacks a field or has one of the wrong
// kind.
std::optional<FinalRecord> final_record_from_line(const std::string& line);

// Local time, ISO 8601 with the offset as +hh:mm, as the writers' records give it.
std::string local_time_text(std::time_t time);

}  // namespace fwbench
