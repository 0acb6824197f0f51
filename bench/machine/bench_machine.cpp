// The machine layer's goals, side by side in one run, each against its reference:
//
//   paced send    64 Kbyte byte by byte at 115200 bit/s 8E1 on the paced path (a pseudo-terminal
//                 paced as a real line): the writer's processor time as a ratio to the floor
//                 program's paced send (bench/floor) running beside each of three passes, the
//                 median of their ratios, and the payload rate against the line's 10,472.7
//                 characters a second
//   byte path     1 Mbyte byte by byte into a drained pseudo-terminal, unpaced, against plain
//                 4-Kbyte writes into the same kind of pair
//   start and end a writer started from a script that chooses item 8 at once: wall time of the
//                 whole process against its processor time
//   item 5        the write-data maker on 1 Mbyte in 8 sources, the whole process driven at a
//                 terminal against the same driven by a script
//
//   bench_machine [--busy] [rounds]   (default 7; medians; --busy: the paced send with a busy loop
//                                     on every other core)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_use.h"
#include "bench/line/line_send.h"
#include "bench/median.h"
#include "bench/maker/maker_sources.h"
#include "bench/pty_copy.h"
#include "support/files.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/pty_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLineCharactersPerSecond = 115200.0 / 11;  // 8E1: 11 bits a character
constexpr int kPacedPasses = 3;

struct ProcessTimes {
    double wall = -1;
    double cpu = 0;
};

// `program W.DAT` in `dir` with standard input from `script`; wall and processor time of the
// whole process (its processor time as the kernel counts it at its end).
ProcessTimes run_scripted(const std::string& program, const std::string& dir, const std::string& com1,
                          const std::string& script)
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return {};
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fwtest::detail::ChildSetup setup;
    setup.in = in[0];
    setup.out = null;
    const auto start = Clock::now();
    const pid_t pid = fwtest::detail::spawn({program, "W.DAT"}, {{"FWRITER_COM1", com1}}, dir, setup);
    close(in[0]);
    close(null);
    [[maybe_unused]] ssize_t w = write(in[1], script.data(), script.size());
    close(in[1]);
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    ProcessTimes t;
    t.wall = std::chrono::duration<double>(Clock::now() - start).count();
    t.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    return t;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv)
{
    const bool busy = argc > 1 && std::string(argv[1]) == "--busy";
    const int at = busy ? 2 : 1;
    const int rounds = argc > at ? std::max(1, std::atoi(argv[at])) : 7;
    const std::string program = std::string(FW_BIN_DIR) + "/fwriter13";
    const fwtest::TempDir scratch;
    const std::string& dir = scratch.path();
    bool all_met = true;

    // Paced send: three passes of 6.3 s of line time, each beside the floor program's paced send,
    // measured over the pass; the median of the passes' ratios (the first pass of a process runs
    // cold).
    {
        const bench::BusyOtherCores load(busy);
        if (busy)
            std::printf("paced send with a busy loop on every other core:\n");
        const auto data = fwtest::pattern_bytes(64 * 1024);
        std::vector<double> ratios, rates;
        for (int pass = 0; pass < kPacedPasses; ++pass) {
            bench::FloorRun floor_run({"paced", "115200"}, std::chrono::seconds(30));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const bench::ProcSample floor_before = bench::sample_process(floor_run.pid());
            const bench::LineSend sent = bench::send_byte_by_byte(data, true, 3);
            const bench::Use floor = bench::use_between(floor_before, bench::sample_process(floor_run.pid()));
            if (sent.seconds < 0 || !floor_run.stop()) {
                std::fprintf(stderr, "paced send: %s\n",
                             sent.seconds < 0 ? "the data did not arrive whole" : "the floor program did not run");
                return 1;
            }
            const double cpu_share = sent.sender_cpu / sent.seconds;
            const double rate = static_cast<double>(data.size()) / sent.seconds;
            const double ratio = floor.share > 0 ? cpu_share / floor.share : -1;
            std::printf("paced send, 64 Kbyte at 115200 bit/s 8E1, pass %d: %.2f s, processor %.3f s = %.2f %% of a "
                        "core, %s; the floor program %s; ratio %.2f\n",
                        pass + 1, sent.seconds, sent.sender_cpu, 100 * cpu_share,
                        bench::describe_wakeups(sent.threads).c_str(), bench::describe(floor).c_str(), ratio);
            ratios.push_back(ratio);
            rates.push_back(rate);
        }
        const double ratio = bench::median(ratios), rate = *std::min_element(rates.begin(), rates.end());
        std::printf("paced send: median ratio %.2f (goal <= 1.3: %s)\n", ratio, verdict(ratio > 0 && ratio <= 1.3));
        std::printf("  payload, slowest pass %.1f bytes/s = %.1f %% of the line's %.1f (goal >= 98 %%: %s)\n", rate,
                    100 * rate / kLineCharactersPerSecond, kLineCharactersPerSecond,
                    verdict(rate >= 0.98 * kLineCharactersPerSecond));
        all_met &= ratio > 0 && ratio <= 1.3 && rate >= 0.98 * kLineCharactersPerSecond;
    }

    // Byte path, unpaced, against plain writes.
    {
        const auto data = fwtest::pattern_bytes(1 << 20);
        std::vector<double> bytes, plain;
        for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
            const bench::LineSend sent = bench::send_byte_by_byte(data, false, 0);
            const double copy = bench::plain_copy(data);
            if (sent.seconds < 0 || copy < 0) {
                std::fprintf(stderr, "byte path: the data did not arrive whole\n");
                return 1;
            }
            if (r > 0) {
                bytes.push_back(sent.seconds);
                plain.push_back(copy);
            }
        }
        const double b = bench::median(bytes), p = bench::median(plain);
        std::printf("byte path, 1 Mbyte into a pseudo-terminal: byte by byte %.1f ms = %.1f Mbyte/s "
                    "(goal >= 20: %s); plain 4-Kbyte writes %.1f ms = %.1f Mbyte/s\n",
                    b * 1e3, 1 / b, verdict(1 / b >= 20), p * 1e3, 1 / p);
        all_met &= 1 / b >= 20;
    }

    fwtest::PtyPeer com1;  // COM1: none of these uses the line, but the program opens it
    // Start, item 8, end.
    {
        fwtest::write_file(dir + "/W.DAT", "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n");
        std::vector<double> wall, cpu, gap;
        for (int r = 0; r < 2 * rounds + 1; ++r) {
            const ProcessTimes t = run_scripted(program, dir, com1.path(), "8\n");
            if (t.wall < 0) {
                std::fprintf(stderr, "start and end: the writer did not end with status 0\n");
                return 1;
            }
            if (r > 0) {
                wall.push_back(t.wall);
                cpu.push_back(t.cpu);
                gap.push_back(t.wall - t.cpu);
            }
        }
        const double g = bench::median(gap);
        std::printf("start, item 8, end (fwriter13 from a script): wall %.2f ms, processor %.2f ms, "
                    "wall less processor %.2f ms (goal <= 3 ms: %s)\n",
                    bench::median(wall) * 1e3, bench::median(cpu) * 1e3, g * 1e3, verdict(g <= 0.003));
        all_met &= g <= 0.003;
    }

    // Item 5 at a terminal and from a script.
    {
        const bench::MakerSources sources = bench::write_maker_sources(dir);
        const fwtest::EnvAdditions env = {{"FWRITER_DRIVE_C", sources.drive_c}, {"FWRITER_COM1", com1.path()}};
        std::vector<double> script, terminal, script_item, terminal_item;
        for (int r = 0; r < rounds + 1; ++r) {
            for (const auto input : {maker_test::Input::script, maker_test::Input::terminal}) {
                const auto run =
                    maker_test::run_item5(program, "BENCH.DAT", dir, env, "\n", std::chrono::seconds(60), input);
                if (!run.finished || run.output.find("successfully.[C:\\OUT\\IMAGE.BIN]") == std::string::npos) {
                    std::fprintf(stderr, "item 5 did not build the image: %s\n%s\n", run.error.c_str(),
                                 run.output.c_str());
                    return 1;
                }
                if (r > 0) {
                    const bool at_terminal = input == maker_test::Input::terminal;
                    (at_terminal ? terminal : script).push_back(run.seconds);
                    (at_terminal ? terminal_item : script_item).push_back(run.item_seconds);
                }
            }
        }
        const double s = bench::median(script_item), t = bench::median(terminal_item);
        std::printf("item 5 on 1 Mbyte in 8 sources, from its keys to its ESC wait: at a terminal %.1f ms, "
                    "from a script %.1f ms, ratio %.2f (goal <= 1.2: %s)\n",
                    t * 1e3, s * 1e3, t / s, verdict(t / s <= 1.2));
        std::printf("  whole process with start, ESC and item 8: at a terminal %.1f ms, from a script %.1f ms\n",
                    bench::median(terminal) * 1e3, bench::median(script) * 1e3);
        all_met &= t / s <= 1.2;
    }

    return all_met ? 0 : 3;
}
