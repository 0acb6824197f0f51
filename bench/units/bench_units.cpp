// A bench PC writing several units at once: fwbench with N devices against one device alone, in
// one run, each unit a simulator paced at 115200 bit/s 8E1 on its own pseudo-terminal, 64 Kbyte
// of data each (item 3, item 4, ESC, end). Measured: fwbench's wall time and the processor time
// of fwbench and its writers (wait4's account of the process and the children it reaped); the
// flash of every unit checked against the image.
//
//   bench_units [units]      (default 8)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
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

Run write_units(int units, const std::string& data)
{
    Run run;
    TempDir dir;
    dir.write("W.DAT", parameter_text({"50:5000", "51:5000", "52:5000", "53:5000", "54:5000", "60:PROG", "61:7",
                                       "62:0 1", "63:0 10000", "70:C:\\IMAGE.BIN"},
                                      115200));
    dir.write("IMAGE.BIN", image_with(kFlashSize, 0xFF, 0, data));
    std::vector<std::unique_ptr<TargetSim>> targets;
    std::vector<std::string> argv{bin_path("fwbench"), "W.DAT"};
    for (int i = 0; i < units; ++i) {
        const std::string flash = dir.write("flash" + std::to_string(i) + ".bin", std::string(kFlashSize, '\0'));
        targets.push_back(std::make_unique<TargetSim>(
            std::vector<std::string>{"--quiet", "--flash", flash, "--pace", "--rate", "115200", "--parity", "even"}));
        argv.push_back(targets.back()->pty_path());
    }
    detail::ChildSetup setup;
    setup.out = open("/dev/null", O_WRONLY | O_CLOEXEC);  // fwbench's lines, one per change
    const auto start = Clock::now();
    const pid_t pid = detail::spawn(argv, {}, dir.path(), setup);
    close(setup.out);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (int i = 0; i < units; ++i) {
        targets[static_cast<size_t>(i)]->stop();
        const std::string flash = read_file(dir.file("flash" + std::to_string(i) + ".bin"));
        run.ok = run.ok && flash.compare(0, data.size(), data) == 0;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    const int units = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    std::mt19937 random(11);
    std::string data(kData, '\0');
    for (char& b : data)
        b = static_cast<char>(random());
    const Run one = write_units(1, data);
    const Run many = write_units(units, data);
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
