#include "sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "support/process.h"

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The exit status, or -1 when it did not exit normally within `limit` (it is killed then).
int wait_exit(pid_t pid, milliseconds limit) {
  std::optional<fwtest::ExitStatus> status = fwtest::detail::wait_pid(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    status = fwtest::detail::wait_pid(pid, milliseconds(5000));
  }
  return status && !status->signalled ? status->code : -1;
}

}  // namespace

std::string target_program() { return std::string(FW_BIN_DIR) + "/fwtarget"; }

SimTarget::SimTarget(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--pty", "--quiet"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.begin(), target_program());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  fwtest::detail::ChildSetup setup;
  setup.out = pipe_fds[1];
  pid_ = fwtest::detail::spawn(full, {}, {}, setup);
  ::close(pipe_fds[1]);
  const int out = pipe_fds[0];
  // The first line of standard output is the path of the writer's side.
  const auto end = Clock::now() + milliseconds(5000);
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0 || ::read(out, &c, 1) != 1) break;
    line += c;
  }
  ::close(out);
  if (line.empty() || line.back() != '\n') {
    stop(SIGKILL);
    throw std::runtime_error("fwtarget printed no device path");
  }
  line.pop_back();
  path_ = line;
}

SimTarget::~SimTarget() {
  if (pid_ > 0) stop(SIGTERM);
}

void SimTarget::signal(int signo) const { ::kill(pid_, signo); }

bool SimTarget::running() {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

int SimTarget::stop(int signo) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signo);
  const int status = wait_exit(pid_, milliseconds(10000));
  pid_ = -1;
  return status;
}

RunResult run_target(const std::vector<std::string>& args, milliseconds limit) {
  std::vector<std::string> argv = {target_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fwtest::ProcessResult run = fwtest::run_piped(argv, {}, {}, {}, limit);
  RunResult result;
  result.status = !run.timed_out && !run.status.signalled ? run.status.code : -1;
  result.out = run.out;
  result.err = run.err;
  return result;
}

Bytes designation(int code) { return {0x82, static_cast<std::uint8_t>(code)}; }

Bytes erase_frame(std::uint32_t address, std::uint16_t blocks) {
  return {0x85, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(blocks >> 8),
          static_cast<std::uint8_t>(blocks)};
}

Bytes block_frame(std::uint32_t address, const Bytes& data) {
  Bytes frame(4 + data.size());
  frame[0] = 0x83;
  frame[1] = static_cast<std::uint8_t>(address >> 16);
  frame[2] = static_cast<std::uint8_t>(address >> 8);
  frame[3] = static_cast<std::uint8_t>(address);
  std::copy(data.begin(), data.end(), frame.begin() + 4);
  return frame;
}

Bytes with_sum(std::uint8_t head, std::uint32_t sum) {
  return {head, static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
          static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
}

Bytes end_frame(std::uint32_t sum) { return with_sum(0x84, sum); }

std::uint32_t sum_of(const Bytes& data) {
  std::uint32_t sum = 0;
  for (auto b : data) sum += b;
  return sum;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  char cell[4];
  for (auto b : bytes) {
    std::snprintf(cell, sizeof cell, text.empty() ? "%02x" : " %02x", b);
    text += cell;
  }
  return text;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace simtest
