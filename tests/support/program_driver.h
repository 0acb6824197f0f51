#pragma once
// One whole programming run, as an operator makes it: a deliverable in a pseudo-terminal, COM1
// wired to fwtarget, item 3 (write mode), then item 4 with the file of the parameter file, over
// one write range from address 0 in 8-Kbyte blocks. Timed from the Enter that ends the name
// entry to "written successfully" on the screen; afterwards the simulator's flash and the
// checksum file are checked. Shared by the programming benchmark and the line-rate test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"

namespace program_test {

using namespace std::chrono_literals;

inline constexpr size_t kFlashSize = size_t{1} << 20;
inline constexpr size_t kEraseBlock = size_t{64} << 10;  // fwtarget's default

// The write-data file: bytes that differ from address to address.
inline std::vector<uint8_t> make_data(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    std::mt19937 random(9);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(random());
    return data;
}

// What a deliverable's parameter file takes: hhwriter and fwriterk stop at 51200 bit/s and at
// address 0xFFFFF. Their line runs at 38400 bit/s (a rate that does not divide 115200 would not
// be the one on the line), and their range ends at 0xFFFFF: its last block still carries the
// byte at 0xFFFFF, so the same whole blocks are written.
struct Limits {
    unsigned rate;
    size_t last_end;  // the largest end address of a write line
};
inline Limits limits_of(const std::string& deliverable)
{
    if (!fwtest::deliverable(deliverable).highest_rate_115200)
        return {38400, 0xFFFFF};
    return {115200, 0x1FFFFF};
}

// The write line of a range of `bytes` from address 0.
inline size_t range_end(const std::string& deliverable, size_t bytes)
{
    return std::min(bytes, limits_of(deliverable).last_end);
}

// The line 8E1 at the deliverable's rate; designation 7 (8-Kbyte blocks); the erase blocks that
// cover the range; the range; the write-data file on drive C.
inline std::string parameter_file(const std::string& deliverable, size_t bytes)
{
    const size_t erase_blocks = (bytes + kEraseBlock - 1) / kEraseBlock;
    char text[256];
    std::snprintf(text, sizeof text,
                  "20:%u\r\n21:2\r\n22:1\r\n23:8\r\n60:PROG1\r\n61:7\r\n62:0 %zx\r\n63:0 %zx\r\n"
                  "70:C:\\DATA\\IMAGE.BIN\r\n",
                  limits_of(deliverable).rate, erase_blocks, range_end(deliverable, bytes));
    return text;
}

// What the flash holds after a good run when it held zeros before: the data, then the rest of
// the erased blocks, then the zeros nothing touched.
inline std::vector<uint8_t> expected_flash(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> flash(kFlashSize, 0x00);
    const size_t erased = (data.size() + kEraseBlock - 1) / kEraseBlock * kEraseBlock;
    std::fill(flash.begin(), flash.begin() + static_cast<long>(erased), 0xFF);
    std::copy(data.begin(), data.end(), flash.begin());
    return flash;
}

// The checksum file after a good run: the range's record with its data sum, then the full
// checksum of the flash, CR LF between them and a NUL at the end.
inline std::string expected_checksum_file(const std::string& deliverable, const std::vector<uint8_t>& data)
{
    uint32_t sum = 0, full = 0;
    for (uint8_t b : data)
        sum += b;
    for (uint8_t b : expected_flash(data))
        full += b;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "00000000-%08zX:%08X\r\nFULL:%08X",
                                range_end(deliverable, data.size()), sum, full);
    return std::string(text, static_cast<size_t>(n)) + '\0';
}

struct ProgramResult {
    std::string error;   // empty when screen, flash and checksum file are right
    double seconds = 0;  // Enter at the name to code 3 on the screen
};

// One run in a fresh folder with a fresh target (its flash all zeros, so that the erase must
// work too) at the deliverable's line rate; `paced`: the writer and the target take and send bytes
// no faster than that line carries them; otherwise both run at the raw byte path.
// `while_programming`, when given, is called with the writer's process id once the programming
// has begun (a benchmark measures it meanwhile).
inline ProgramResult program_once(const std::string& deliverable, const std::vector<uint8_t>& data, bool paced,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void(pid_t)>& while_programming = {})
{
    using namespace fwtest;
    ProgramResult result;
    TempDir dir;
    const unsigned rate = limits_of(deliverable).rate;
    dir.write("PROG.DAT", parameter_file(deliverable, data.size()));
    dir.write("DATA/IMAGE.BIN", std::string(data.begin(), data.end()));
    const std::string flash = dir.write("flash.bin", std::string(kFlashSize, '\0'));
    std::vector<std::string> options{"--quiet", "--flash", flash, "--rate", std::to_string(rate), "--parity", "even"};
    if (paced)
        options.push_back("--pace");
    TargetSim target(options);
    PtySession session;
    session.start({bin_path(deliverable), "PROG.DAT"},
                  {{"FWRITER_COM1", target.pty_path()},
                   {"FWRITER_DRIVE_C", dir.path()},
                   {"FWRITER_COM1_PACED", paced ? "1" : "0"}},
                  dir.path());
    auto fail = [&](const std::string& what) {
        result.error = what + "; the screen:\n" + session.last_screen();
        if (!target.running())
            result.error += "\nfwtarget has ended: " + target.output();
        return result;
    };
    constexpr const char* kMenu = "Select Number";
    if (!session.wait_for(kMenu))
        return fail("no menu");
    size_t from = session.mark();
    session.send(std::string("3") + key::enter);  // the ACK leads back to the menu
    if (!session.wait_for(kMenu, 10s, from))
        return fail("item 3 did not come back to the menu");
    from = session.mark();
    session.send(std::string("4") + key::enter);
    if (!session.wait_for("Full-pass", 10s, from))  // the last line of the name prompt
        return fail("no file-name prompt");
    from = session.mark();
    const auto start = std::chrono::steady_clock::now();
    session.send(key::enter);  // the file of the parameter file
    if (while_programming)
        while_programming(session.pid());
    if (!session.wait_for("Flash Memory was written successfully.[C:\\DATA\\IMAGE.BIN]", timeout, from))
        return fail("no code 3");
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    session.send(key::esc);
    session.send(std::string("8") + key::enter);
    const auto ended = session.wait_exit(10s);
    if (!ended || !ended->exited_with(0))
        return fail("the writer did not end after item 8");
    const auto stopped = target.stop();
    if (!stopped || !stopped->exited_with(0))
        return fail("fwtarget did not end cleanly: " + target.output());
    const std::string got = read_file(flash), want_flash = [&] {
        const auto f = expected_flash(data);
        return std::string(f.begin(), f.end());
    }();
    if (got != want_flash) {
        size_t at = 0;
        while (at < got.size() && at < want_flash.size() && got[at] == want_flash[at])
            ++at;
        char where[96];
        std::snprintf(where, sizeof where, "the flash differs from the data at %zX (%zu bytes)", at, got.size());
        result.error = where;
        return result;
    }
    if (!dir.exists("PROG.SUM") || dir.read("PROG.SUM") != expected_checksum_file(deliverable, data)) {
        result.error = "the checksum file is not as expected";
        return result;
    }
    return result;
}

}  // namespace program_test
