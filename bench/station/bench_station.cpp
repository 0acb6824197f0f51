// A station's throughput against the bound that the line and the swap allow: one slot alone and
// then eight slots, in one run, each slot a simulator paced at 115200 bit/s 8E1 that swaps its
// units one second after their checksum is read (--swap-after 1000), 64 Kbyte a unit, the same
// number of units a slot. The bound is eight times what one slot alone writes in its time
// (wait for the unit, write, verify, swap); the station is to reach 0.95 of it. Measured too: the
// processor time of fwbench and its writers (wait4's account) per slot over the station's time,
// to stay within 2 % of a core. Every unit's flash file is checked against the image.
//
//   bench_station [units a slot]   (default 3)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using Clock = std::chrono::steady_clock;
constexpr size_t kData = 64 * 1024;

struct Shift {
    bool ok = false;
    double wall = 0;  // from the station's start to its last unit's verdict
    double cpu = 0;   // fwbench and its writers
};

double seconds_of(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

Shift run_station(int slots, int units, const std::string& data)
{
    Shift shift;
    TempDir dir;
    const std::string image = image_with(kFlashSize, 0xFF, 0, data);
    dir.write("W.DAT", parameter_text({"50:2000", "51:5000", "52:5000", "53:5000", "54:5000", "60:PROG", "61:7",
                                       "62:0 1", "63:0 " + hex8(static_cast<uint32_t>(data.size())),
                                       "70:C:\\IMAGE.BIN", "72:" + hex8(byte_sum(image))},
                                      115200));
    dir.write("IMAGE.BIN", image);
    std::vector<std::unique_ptr<TargetSim>> targets;
    std::vector<std::string> argv{bin_path("fwbench"), "--station", "--count", std::to_string(slots * units), "W.DAT"};
    for (int i = 0; i < slots; ++i) {
        targets.push_back(std::make_unique<TargetSim>(std::vector<std::string>{
            "--quiet", "--flash", dir.file("flash" + std::to_string(i) + ".bin"), "--pace", "--rate", "115200",
            "--parity", "even", "--swap-after", "1000", "--units", std::to_string(units)}));
        argv.push_back(targets.back()->pty_path());
    }
    detail::ChildSetup setup;
    setup.out = open(dir.file("station.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const auto start = Clock::now();
    const pid_t pid = detail::spawn(argv, {}, dir.path(), setup);
    close(setup.out);
    // --count ends the station once its units have passed; the time is to the last verdict.
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return shift;
    shift.wall = std::chrono::duration<double>(Clock::now() - start).count();
    shift.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    shift.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!shift.ok)
        std::fprintf(stderr, "bench_station: the station ended with %d:\n%s\n", status,
                     read_file(dir.file("station.out")).c_str());
    for (int i = 0; i < slots; ++i) {
        targets[static_cast<size_t>(i)]->stop();
        for (int u = 1; u <= units; ++u) {
            const std::string flash = read_file(dir.file("flash" + std::to_string(i) + "." + std::to_string(u) + ".bin"));
            shift.ok = shift.ok && flash.compare(0, data.size(), data) == 0;
        }
    }
    return shift;
}

}  // namespace

int main(int argc, char** argv)
{
    const int units = argc > 1 ? std::max(2, std::atoi(argv[1])) : 3;
    constexpr int kSlots = 8;
    const std::string data = random_bytes(11, kData);
    const Shift alone = run_station(1, units, data);
    const Shift station = run_station(kSlots, units, data);
    if (!alone.ok || !station.ok) {
        std::fprintf(stderr, "bench_station: a unit was not written (one slot: %s, %d slots: %s)\n",
                     alone.ok ? "ok" : "failed", kSlots, station.ok ? "ok" : "failed");
        return 1;
    }
    const double bound = kSlots * units * 3600.0 / alone.wall;
    const double per_hour = kSlots * units * 3600.0 / station.wall;
    const double ratio = per_hour / bound;
    const double cpu_per_slot = 100 * station.cpu / station.wall / kSlots;
    std::printf("one slot, %d units of 64 Kbyte at 115200 bit/s 8E1, swap 1 s: %.2f s (%.2f s a unit)\n", units,
                alone.wall, alone.wall / units);
    std::printf("%d slots, %d units each: %.2f s, %.0f units/h against the bound %.0f: %.3f (goal >= 0.95: %s); "
                "processor %.3f s, %.2f %% of a core a slot (goal <= 2: %s)\n",
                kSlots, units, station.wall, per_hour, bound, ratio, ratio >= 0.95 ? "met" : "MISSED", station.cpu,
                cpu_per_slot, cpu_per_slot <= 2 ? "met" : "MISSED");
    return ratio >= 0.95 && cpu_per_slot <= 2 ? 0 : 1;
}
