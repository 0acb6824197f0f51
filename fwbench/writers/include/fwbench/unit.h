#pragma once
// One target unit of a run: its device, its folder, its writer process, the result records that
// come from the writer through the unit's FIFO, and what they tell of the unit.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/final_record.h"

namespace fwbench {

enum class UnitState { starting, writing, device_gone, written, failed, no_answer, could_not_start, stopped };
// "starting", "writing", "device gone", "written", "failed", "no answer", "could not start",
// "stopped".
const char* state_name(UnitState state);

// What every unit's writer gets alike.
struct WriterJob {
    std::string program;         // the writer's full path
    std::string parameter_file;  // the parameter file as the user gave it
    std::string keys;            // the key script's bytes
    bool keys_from_pipe = false; // a pipe instead: the caller writes the keys to Unit::keys
    // A unit with a value of its own: its copy of the parameter file, made of these bytes, and
    // its image, which that copy names, in its folder.
    std::optional<std::string> parameter_bytes;
    std::string image_name, image;
};

struct Unit {
    int number = 0;  // 1 ... N, in the order of the devices
    std::string label;  // LABEL of a LABEL=DEVICE argument, shown for the device
    std::string device;
    std::string folder;
    pid_t pid = -1;
    int fifo = -1;        // read end of the unit's FWRITER_RESULT; -1 once the writer has closed it
    int keys = -1;        // write end of the writer's standard input, with keys from a pipe
    std::string pending;  // a line read in part
    UnitState state = UnitState::starting;
    int percent = -1;     // of the range being written, -1 before the first progress line
    std::string message;  // what the table shows: the reason, with the writer's code on a failure
    std::string reason;   // the writer's own message on one line, or fwbench's reason
    std::optional<int> code;  // the code of the writer's last record
    bool had_record = false;
    std::optional<int> write_code;  // the code of the last item 2 or 4
    bool device_lost = false;       // a line of the writer said that the device went away
    std::vector<RangeSum> ranges;   // of the last item 2 or 4
    std::optional<uint32_t> fullsum;
    std::optional<uint32_t> expected_fullsum;
    std::string deliverable;  // as the writer's records name it
    bool ended = false;
    std::chrono::steady_clock::time_point started, finished;
    std::time_t started_at = 0, finished_at = 0;  // the same, on the wall clock

    double elapsed_seconds() const;
};

// Makes the unit's folder (the parameter file's copy, the key script, the FIFO) and starts its
// writer there. False with `error` when the folder cannot be made; a writer program that cannot
// be run ends with status 127 and says why in the unit's stderr.txt.
bool start_unit(Unit& unit, const WriterJob& job, std::string& error);

// The first line of a file (a writer's stderr.txt), empty when there is none.
std::string first_line(const std::string& path);
// A writer's message on one line: its line ends become spaces, the last ones go.
std::string on_one_line(std::string text);

// The whole lines the FIFO holds now (without their line ends). At the end of the file (the
// writer has closed it) the FIFO is closed; a line left unfinished there is dropped.
std::vector<std::string> read_lines(Unit& unit);

// One line from the writer: a progress line or a record of an item. A line that is not JSON
// changes nothing.
void take_line(Unit& unit, const std::string& line);

// The writer has ended with `wait_status` and its FIFO is read to the end: the state is final.
// `stopped`: fwbench was asked to stop while the writer ran.
void end_unit(Unit& unit, int wait_status, bool stopped = false);

// A unit that ends before its writer runs (its folder cannot be made): could not start.
void not_started(Unit& unit, const std::string& reason);

// The final record of an ended unit.
FinalRecord final_record(const Unit& unit, const std::string& run, const std::string& paramfile);

}  // namespace fwbench
