// Runs fwtarget on a pseudo-terminal and talks to it from the writer's side of the line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

std::string target_program();

// A scratch folder, removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// fwtarget --pty --quiet ARGS..., started and stopped around one test.
class SimTarget {
 public:
  explicit SimTarget(const std::vector<std::string>& args);
  ~SimTarget();
  SimTarget(const SimTarget&) = delete;
  SimTarget& operator=(const SimTarget&) = delete;

  const std::string& path() const { return path_; }
  void signal(int signo) const;
  bool running();
  // Sends `signo` and returns the exit status (-1 when it did not exit normally in time).
  int stop(int signo);

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// The writer's end of the line, in raw mode.
class Peer {
 public:
  explicit Peer(const std::string& path);
  // Takes over an open descriptor (e.g. the master side of a pseudo-terminal), raw mode set.
  explicit Peer(int fd);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const Bytes& bytes);
  // Up to `count` bytes, as many as arrive before `timeout`.
  Bytes read(std::size_t count, milliseconds timeout = milliseconds(3000));
  // Everything that arrives within `window`.
  Bytes read_for(milliseconds window);
  // Sends `command` and reads a reply of `length` bytes.
  Bytes exchange(const Bytes& command, std::size_t length,
                 milliseconds timeout = milliseconds(3000));

 private:
  int fd_ = -1;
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
