// Runs fwtarget on a pseudo-terminal and talks to it from the writer's side of the line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/pty_peer.h"
#include "support/target_sim.h"

namespace simtest {

// The writer's end of the line is a PtyPeer on the target's device; scratch folders are TempDirs.
using fwtest::Bytes;
using fwtest::PtyPeer;
using fwtest::TempDir;
using std::chrono::milliseconds;

std::string target_program();

// fwtarget --pty --quiet ARGS..., started and stopped around one test.
class SimTarget : public fwtest::TargetSim {
public:
    explicit SimTarget(const std::vector<std::string>& args);

    const std::string& path() const { return pty_path(); }
    void signal(int signo) const;
    // Sends `signo` and returns the exit status (-1 when it did not exit normally in time).
    int stop(int signo);
};

struct RunResult {
    int status = -1;  // exit status, -1 when killed or not finished in time
    std::string out, err;
};
// Runs fwtarget with `args` (no --pty added) to its end, with a time limit.
RunResult run_target(const std::vector<std::string>& args, milliseconds limit = milliseconds(5000));

// Frames, most significant byte first.
Bytes designation(int code);
Bytes erase_frame(std::uint32_t address, std::uint16_t blocks);
Bytes block_frame(std::uint32_t address, const Bytes& data);
Bytes end_frame(std::uint32_t sum);
Bytes with_sum(std::uint8_t head, std::uint32_t sum);
std::uint32_t sum_of(const Bytes& data);

std::string hex(const Bytes& bytes);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
std::vector<std::string> read_lines(const std::string& path);

}  // namespace simtest
