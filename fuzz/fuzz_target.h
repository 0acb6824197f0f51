#pragma once
// The door of fuzz/: the fuzz targets (libFuzzer programs, and replay programs of the tests),
// which use app/ on a scripted line and tests/support; only the block transfer's unit test
// (tests/app) borrows that scripted line, nothing else uses fuzz/.
// Errors: a broken property ends the run loudly (fuzz_require), which is what the fuzzer reports.
//
// What every fuzz target shares: the two entry points libFuzzer calls (the replay driver of the
// test suite calls the same ones), the program state as at process start, a check that ends the
// run loudly, and the DOS handle table's emptiness between runs.
#include <cstddef>
#include <cstdint>

#include "app/state.h"  // reset_program_state: each input starts from the state of a fresh start

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Standard input from /dev/null (no key is ever waiting, the terminal is never touched) and the
// screen to /dev/null; the fuzzer's own reports go to standard error.
void quiet_console();

// A broken promise of the code under test: says what, and aborts so that the fuzzer keeps the
// input.
[[noreturn]] void fuzz_fail(const char* what);
inline void fuzz_require(bool ok, const char* what)
{
    if (!ok)
        fuzz_fail(what);
}

// True when every DOS handle is free again: an input must not leave a file open behind it.
bool all_dos_handles_free(const char* probe_dos_path);
