// soak RUNS [SEED]: the long form of the soak test; prints a line per run and the figures.
// Exit status 0 when every run was as it must be.
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak/soak.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::atoi(argv[1]) <= 0) {
        std::cerr << "usage: soak RUNS [SEED]\n";
        return 2;
    }
    fwsoak::SoakOptions options;
    options.runs = std::atoi(argv[1]);
    options.runs_per_session = 25;
    if (argc == 3)
        options.seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    options.progress = &std::cout;
    const fwsoak::SoakFigures figures = fwsoak::run_soak(options);
    figures.print(std::cout);
    return figures.clean() ? 0 : 1;
}
