#pragma once
// One target unit of a run: its device, its folder, its writer process, the result records that
// come from the writer through the unit's FIFO, and what they tell of the unit.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fwbench {

enum class UnitState { starting, writing, written, failed, could_not_start };
const char* state_name(UnitState state);

// What every unit's writer gets alike.
struct WriterJob {
    std::string program;         // the writer's full path
    std::string parameter_file;  // the parameter file as the user gave it
    std::string keys;            // the key script's bytes
};

struct Unit {
    std::string label;  // LABEL of a LABEL=DEVICE argument, shown for the device
    std::string device;
    std::string folder;
    pid_t pid = -1;
    int fifo = -1;        // read end of the unit's FWRITER_RESULT; -1 once the writer has closed it
    std::string pending;  // a line read in part
    UnitState state = UnitState::starting;
    int percent = -1;     // of the range being written, -1 before the first progress line
    std::string message;  // the last record's message, on one line
    bool had_record = false;
    std::optional<int> write_code;  // the code of the last item 2 or 4
    bool ended = false;
    std::chrono::steady_clock::time_point started, finished;

    double elapsed_seconds() const;
};

// Makes the unit's folder (the parameter file's copy, the key script, the FIFO) and starts its
// writer there. False with `error` when the folder cannot be made; a writer program that cannot
// be run ends with status 127 and says why in the unit's stderr.txt.
bool start_unit(Unit& unit, const WriterJob& job, std::string& error);

// The whole lines the FIFO holds now (without their line ends). At the end of the file (the
// writer has closed it) the FIFO is closed; a line left unfinished there is dropped.
std::vector<std::string> read_lines(Unit& unit);

// One line from the writer: a progress line or a record of an item. A line that is not JSON
// changes nothing.
void take_line(Unit& unit, const std::string& line);

// The writer has ended with `wait_status` and its FIFO is read to the end: the state is final.
void end_unit(Unit& unit, int wait_status);

}  // namespace fwbench
