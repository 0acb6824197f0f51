#pragma once
// fwbench report: the shift at a glance from the station database, as a plain summary, a
// self-contained HTML page or a CSV file with one line per unit.

namespace fwbench {

// `fwbench report ARGS...`: argv[0] is "report". The exit status.
int report_main(int argc, char** argv);

}  // namespace fwbench
