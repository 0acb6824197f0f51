/*
 * Runs fwtarget for the tests in two ways and supplies the frames and file helpers they need. A
 * SimTarget lives beside the test, which talks to it over the pseudo-terminal and ends it with a
 * signal, while run_target waits for a whole run and hands back its output. Both report an
 * abnormal end as status -1. The frame builders return plain byte vectors, which a test sends as
 * they are and compares through hex().
 */
#include "sim_harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "support/process.h"

namespace simtest {

std::string target_program()
{
    return std::string(FW_BIN_DIR) + "/fwtarget";
}

namespace {

// --quiet goes first and the caller's arguments keep their order after it.
std::vector<std::string> quiet(const std::vector<std::string>& args)
{
    std::vector<std::string> full = {"--quiet"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace

SimTarget::SimTarget(const std::vector<std::string>& args) : TargetSim(quiet(args), {}, target_program()) {}

void SimTarget::signal(int signo) const
{
    ::kill(pid(), signo);
}

int SimTarget::stop(int signo)
{
    // The wait is limited to ten seconds. No status, or death by a signal, gives -1, so a real
    // exit code cannot be mistaken for either.
    const std::optional<fwtest::ExitStatus> status = TargetSim::stop(milliseconds(10000), signo);
    return status && !status->signalled ? status->code : -1;
}

RunResult run_target(const std::vector<std::string>& args, milliseconds limit)
{
    // Here the program path has to be argv[0]; SimTarget hands it over separately.
    std::vector<std::string> argv = {target_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fwtest::ProcessResult run = fwtest::run_piped(argv, {}, {}, {}, limit);
    RunResult result;
    result.status = !run.timed_out && !run.status.signalled ? run.status.code : -1;
    result.out = run.out;
    result.err = run.err;
    return result;
}

Bytes designation(int code)
{
    return {0x82, static_cast<std::uint8_t>(code)};
}

// The address goes out as 24 bits, so its top byte is dropped: (0x20000, 3) gives 85 02 00 00 00
// 03.
Bytes erase_frame(std::uint32_t address, std::uint16_t blocks)
{
    return {0x85,
            static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address),
            static_cast<std::uint8_t>(blocks >> 8),
            static_cast<std::uint8_t>(blocks)};
}

Bytes block_frame(std::uint32_t address, const Bytes& data)
{
    Bytes frame(4 + data.size());
    frame[0] = 0x83;
    frame[1] = static_cast<std::uint8_t>(address >> 16);
    frame[2] = static_cast<std::uint8_t>(address >> 8);
    frame[3] = static_cast<std::uint8_t>(address);
    std::copy(data.begin(), data.end(), frame.begin() + 4);
    return frame;
}

Bytes with_sum(std::uint8_t head, std::uint32_t sum)
{
    return {head, static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
            static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
}

Bytes end_frame(std::uint32_t sum)
{
    return with_sum(0x84, sum);
}

std::uint32_t sum_of(const Bytes& data)
{
    // Unsigned, so a long sum wraps modulo 2^32.
    std::uint32_t sum = 0;
    for (auto b : data)
        sum += b;
    return sum;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char cell[4];
    for (auto b : bytes) {
        std::snprintf(cell, sizeof cell, text.empty() ? "%02x" : " %02x", b);
        text += cell;
    }
    return text;
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as no
    // bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace simtest
