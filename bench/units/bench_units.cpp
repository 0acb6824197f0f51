// A bench PC writing several units at once: fwbench with N devices against one device alone, in
// one run, each unit a simulator paced at 115200 bit/s 8E1 on its own pseudo-terminal, 64 Kbyte
// of data each (item 3, item 4, ESC, end). Measured: fwbench's wall time and the processor time
// of fwbench and its writers (wait4's account of the process and the children it reaped); the
// flash of every unit checked against the image.
//
//   bench_units [units]      (default 8)
//   bench_units --failing    16 units of 8 Kbyte, 4 failing, against the 12 good ones alone
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

using namespace fwtest;
using Clock = std::chrono::steady_clock;
constexpr size_t kData = 64 * 1024;

struct Run {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
};

double seconds_of(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// A unit's simulator options; `pull_after` > 0: its device goes away that long after the start.
struct UnitSetup {
    std::vector<std::string> faults;
    bool written = true;
    std::chrono::milliseconds pull_after{0};
};

Run write_units(const std::vector<UnitSetup>& units, const std::string& data, const std::string& ack_time)
{
    Run run;
    TempDir dir;
    dir.write("W.DAT", parameter_text({"50:" + ack_time, "51:5000", "52:5000", "53:5000", "54:5000", "60:PROG", "61:7",
                                       "62:0 1", "63:0 " + hex8(static_cast<uint32_t>(data.size())),
                                       "70:C:\\IMAGE.BIN"},
                                      115200));
    dir.write("IMAGE.BIN", image_with(kFlashSize, 0xFF, 0, data));
    std::vector<std::unique_ptr<TargetSim>> targets;
    std::vector<std::string> argv{bin_path("fwbench"), "W.DAT"};
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string flash = dir.write("flash" + std::to_string(i) + ".bin", std::string(kFlashSize, '\0'));
        std::vector<std::string> options{"--quiet", "--flash", flash, "--pace", "--rate", "115200", "--parity", "even"};
        options.insert(options.end(), units[i].faults.begin(), units[i].faults.end());
        targets.push_back(std::make_unique<TargetSim>(options));
        argv.push_back(targets.back()->pty_path());
    }
    detail::ChildSetup setup;
    setup.out = open("/dev/null", O_WRONLY | O_CLOEXEC);  // fwbench's lines, one per change
    const auto start = Clock::now();
    const pid_t pid = detail::spawn(argv, {}, dir.path(), setup);
    close(setup.out);
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].pull_after.count() > 0) {
            std::this_thread::sleep_until(start + units[i].pull_after);
            targets[i]->stop();
        }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    const bool all_written = std::all_of(units.begin(), units.end(), [](const UnitSetup& u) { return u.written; });
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == (all_written ? 0 : 1);
    for (size_t i = 0; i < units.size(); ++i) {
        if (!units[i].written)
            continue;
        targets[i]->stop();
        const std::string flash = read_file(dir.file("flash" + std::to_string(i) + ".bin"));
        run.ok = run.ok && flash.compare(0, data.size(), data) == 0;
    }
    return run;
}

// 16 units of 8 Kbyte, 4 of them failing (no write-mode answer for 10 s, an erase fault, a
// device pulled out while it erases, a unit that switches off in the middle of its data),
// against the 12 good ones alone: the processor time the failed ones cost while they wait.
int failing_units()
{
    const std::string data = random_bytes(11, 8 * 1024);
    std::vector<UnitSetup> good(12), mixed(12);
    mixed.insert(mixed.begin() + 2, {{"--silent", "wmode"}, false, {}});
    mixed.insert(mixed.begin() + 6, {{"--status", "erase:9@1"}, false, {}});
    mixed.insert(mixed.begin() + 10, {{"--erase-time", "10000"}, false, 500ms});
    mixed.insert(mixed.begin() + 13, {{"--off-after", "3000"}, false, {}});
    const Run alone = write_units(good, data, "10000");
    const Run with = write_units(mixed, data, "10000");
    if (!alone.ok || !with.ok) {
        std::fprintf(stderr, "bench_units: the units did not end as set (12 good: %s, 16 with 4 failing: %s)\n",
                     alone.ok ? "ok" : "failed", with.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("12 units of 8 Kbyte at 115200 bit/s 8E1: %.2f s, processor %.3f s\n", alone.wall, alone.cpu);
    std::printf("16 units, 4 failing: %.2f s, processor %.3f s (%.2f of the 12's; %.3f s more while the failed "
                "ones wait %.1f s longer: %.2f %% of one core)\n",
                with.wall, with.cpu, with.cpu / alone.cpu, with.cpu - alone.cpu, with.wall - alone.wall,
                100 * (with.cpu - alone.cpu) / (with.wall - alone.wall));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--failing")
        return failing_units();
    const int units = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    const std::string data = random_bytes(11, kData);
    const Run one = write_units(std::vector<UnitSetup>(1), data, "5000");
    const Run many = write_units(std::vector<UnitSetup>(static_cast<size_t>(units)), data, "5000");
    if (!one.ok || !many.ok) {
        std::fprintf(stderr, "bench_units: a unit was not written (one: %s, %d: %s)\n", one.ok ? "ok" : "failed", units,
                     many.ok ? "ok" : "failed");
        return 1;
    }
    const double wall_ratio = many.wall / one.wall;
    const double cpu_ratio = many.cpu / one.cpu;
    std::printf("one unit, 64 Kbyte at 115200 bit/s 8E1: %.2f s, processor %.3f s\n", one.wall, one.cpu);
    std::printf("%d units at once: %.2f s (%.2f of one unit's; goal <= 1.1: %s), processor %.3f s "
                "(%.2f units' worth; goal <= %d: %s)\n",
                units, many.wall, wall_ratio, wall_ratio <= 1.1 ? "met" : "MISSED", many.cpu, cpu_ratio, units,
                cpu_ratio <= units ? "met" : "MISSED");
    return wall_ratio <= 1.1 && cpu_ratio <= units ? 0 : 1;
}
