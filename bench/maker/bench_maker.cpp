// The write-data maker against GNU objcopy on the same data, both timed as whole processes.
//
// 1 Mbyte of random data in 16-byte records (65,536 records, about 2.9 Mbyte of Intel HEX with
// CR LF lines) over 8 source files, each file two 64-Kbyte segment windows set by type 02
// records. The deliverable is started with a parameter file that names them and driven through
// menu item 5 and item 8 by a script on its standard input; objcopy converts the same records,
// concatenated into one file. Both images are compared; the best of several runs is printed.
//
//   bench_maker [deliverable] [runs]     (default fwriter13, 7 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/maker/maker_sources.h"
#include "support/files.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/pty_peer.h"

namespace {

// Runs a tool to its end; seconds from start to end, or -1 when it failed.
double time_tool(const std::vector<std::string>& argv)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fwtest::detail::spawn(argv, {}, {}, {});
    const std::optional<fwtest::ExitStatus> status = fwtest::detail::wait_pid(pid, std::chrono::seconds(60));
    if (!status || !status->exited_with(0))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string deliverable = argc > 1 ? argv[1] : "fwriter13";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string program = std::string(FW_BIN_DIR) + "/" + deliverable;
    const std::string objcopy = fwtest::find_on_path("objcopy");
    if (objcopy.empty()) {
        std::fprintf(stderr, "objcopy (package binutils) is not installed\n");
        return 2;
    }

    const fwtest::TempDir scratch;
    const std::string& dir = scratch.path();
    const bench::MakerSources sources = bench::write_maker_sources(dir);
    const std::string& drive_c = sources.drive_c;
    fwtest::write_file(dir + "/all.hex", sources.all_records);

    fwtest::PtyPeer com1;  // COM1: the maker does not use the line, but the program opens it
    std::vector<double> maker_times, objcopy_times;
    for (int run = 0; run < runs; ++run) {
        const auto r = maker_test::run_item5(program, "BENCH.DAT", dir,
                                             {{"FWRITER_DRIVE_C", drive_c}, {"FWRITER_COM1", com1.path()}}, "\n",
                                             std::chrono::seconds(60));
        if (!r.finished || r.output.find("successfully.[C:\\OUT\\IMAGE.BIN]") == std::string::npos) {
            std::fprintf(stderr, "%s did not build the image: %s\n%s\n", deliverable.c_str(), r.error.c_str(),
                         r.output.c_str());
            return 1;
        }
        maker_times.push_back(r.seconds);
        const double t = time_tool({objcopy, "-I", "ihex", "-O", "binary", "--gap-fill", "0xff", "--pad-to", "0x100000",
                                    dir + "/all.hex", dir + "/objcopy.bin"});
        if (t < 0) {
            std::fprintf(stderr, "objcopy failed\n");
            return 1;
        }
        objcopy_times.push_back(t);
    }
    const std::string made = fwtest::read_file(drive_c + "/OUT/IMAGE.BIN");
    const bool same = made == fwtest::read_file(dir + "/objcopy.bin") && made.size() == 0x100000;

    std::sort(maker_times.begin(), maker_times.end());
    std::sort(objcopy_times.begin(), objcopy_times.end());
    const double maker = maker_times.front() * 1000, copy = objcopy_times.front() * 1000;
    std::printf("data: %d records of 16 bytes in 8 files, %zu bytes of Intel HEX\n", sources.records,
                sources.hex_bytes);
    std::printf("%-10s whole process, item 5 and 8: best %.1f ms, median %.1f ms (%d runs)\n", deliverable.c_str(),
                maker, maker_times[maker_times.size() / 2] * 1000, runs);
    std::printf("%-10s whole process:               best %.1f ms, median %.1f ms\n", "objcopy", copy,
                objcopy_times[objcopy_times.size() / 2] * 1000);
    std::printf("ratio %s / objcopy: best %.2f, median %.2f\n", deliverable.c_str(), maker / copy,
                maker_times[maker_times.size() / 2] / objcopy_times[objcopy_times.size() / 2]);
    std::printf("images %s\n", same ? "identical" : "DIFFER");

    return same ? 0 : 1;
}
