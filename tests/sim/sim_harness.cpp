#include "sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Starts the program with stdout (and stderr, when asked) on pipes.
pid_t spawn(const std::vector<std::string>& args, int& out_fd, int* err_fd) {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  if (err_fd && ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  std::vector<std::string> argv_text = {target_program()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (err_fd) ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_fd = out[0];
  if (err_fd) {
    ::close(err[1]);
    *err_fd = err[0];
  }
  return pid;
}

int wait_exit(pid_t pid, milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace

std::string target_program() { return std::string(FW_BIN_DIR) + "/fwtarget"; }

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fwtarget-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SimTarget::SimTarget(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--pty", "--quiet"};
  full.insert(full.end(), args.begin(), args.end());
  int out = -1;
  pid_ = spawn(full, out, nullptr);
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

Peer::Peer(const std::string& path) : Peer(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}

Peer::Peer(int fd) : fd_(fd) {
  if (fd_ < 0) fail("open the line");
  termios tio{};
  ::tcgetattr(fd_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd_, TCSANOW, &tio);
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

void Peer::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write to the target");
    done += static_cast<std::size_t>(n);
  }
}

Bytes Peer::read(std::size_t count, milliseconds timeout) {
  Bytes got;
  const auto end = Clock::now() + timeout;
  std::uint8_t buffer[4096];
  while (got.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0) break;
    const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

Bytes Peer::read_for(milliseconds window) { return read(SIZE_MAX, window); }

Bytes Peer::exchange(const Bytes& command, std::size_t length, milliseconds timeout) {
  send(command);
  return read(length, timeout);
}

RunResult run_target(const std::vector<std::string>& args, milliseconds limit) {
  int out = -1, err = -1;
  const pid_t pid = spawn(args, out, &err);
  RunResult result;
  const auto end = Clock::now() + limit;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0 && Clock::now() < end) {
    if (::poll(fds, 2, remaining_ms(end)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  result.status = wait_exit(pid, milliseconds(remaining_ms(end) + 100));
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
