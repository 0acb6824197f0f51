// The bytes of a whole job on the wire, both ways, as the writer's COM1 trace has them (without
// their times): item 3, item 4 on a 2-Kbyte range, item 7, item 8, with fwtarget --pace at the
// given rate 8E1 and the writer's line paced. Two builds give the same job byte for byte when
// their outputs are equal:
//
//   FW_BIN_DIR=<a build's bin> wire_job [deliverable] [rate] > job.txt
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/harness.h"

int main(int argc, char** argv)
{
    using namespace fwtest;
    const std::string deliverable = argc > 1 ? argv[1] : "fwriter13";
    const unsigned rate = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 38400;
    WriterRun run({.deliverable = deliverable,
                   .parameters = {"60:PROG", "62:0 1", "63:0 800", "70:C:\\IMAGE.BIN"},
                   .target_options = {"--pace", "--rate", std::to_string(rate)},
                   .trace = true,
                   .env = {{"FWRITER_COM1_PACED", "1"}},
                   .rate = rate});
    run.dir().write(kImageFile, image_with(kFlashSize, 0xFF, 0, random_bytes(5, 0x800)));
    if (!run.start() || !run.write_mode() || !run.run_item(4) || !run.back_to_menu() || !run.run_item(7) ||
        !run.back_to_menu() || !run.finish()) {
        std::fprintf(stderr, "%s\n", run.failure().c_str());
        return 1;
    }
    bool last_from_pc = false;
    bool first = true;
    for (const TraceLine& line : read_com_trace(run.trace_path())) {
        if (line.bytes.empty())
            continue;
        if (first || line.from_pc != last_from_pc)
            std::printf("%s%s", first ? "" : "\n", line.from_pc ? "TX" : "RX");
        for (uint8_t b : line.bytes)
            std::printf(" %02x", b);
        last_from_pc = line.from_pc;
        first = false;
    }
    std::printf("\n");
    return 0;
}
