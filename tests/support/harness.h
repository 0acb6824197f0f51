#pragma once
// The door of tests/support: everything an end-to-end test needs, in one include, for tests/,
// bench/ and fuzz/ only (the programs under test never include it).
// Errors: a helper that cannot do its job (no pseudo-terminal, a program that will not start)
// throws std::runtime_error with the reason, so the test fails saying why; a wait that runs out
// returns false or nothing.
#include "support/deliverables.h"
#include "support/files.h"
#include "support/job_shell.h"
#include "support/keys.h"
#include "support/process.h"
#include "support/pty_peer.h"
#include "support/pty_session.h"
#include "support/screen_text.h"
#include "support/target_sim.h"
#include "support/writer_run.h"
#include "support/writer_texts.h"

// Whole runs of item 5 and of item 4, built on everything above (for the tests and the benchmarks).
#include "support/maker_driver.h"
#include "support/program_driver.h"
