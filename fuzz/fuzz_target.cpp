/*
 * Keeps a fuzz run quiet on standard input and output, ends it on a failed check, and probes the
 * DOS handle table by filling it.
 */
#include "fuzz/fuzz_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/state.h"
#include "platform/dosfile.h"

void quiet_console()
{
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0)
        fuzz_fail("cannot open /dev/null");
    // Text already buffered must leave before descriptor 1 changes, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::close(null_in);
    ::close(null_out);
}

void fuzz_fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

bool all_dos_handles_free(const char* probe_dos_path)
{
    // The program has 15 handles: all of them must open, in slot order from 0.
    constexpr int kHandles = 15;
    int opened[kHandles];
    int n = 0;
    bool in_order = true;
    for (; n < kHandles; ++n) {
        opened[n] = dos_open(probe_dos_path, DosOpen::read_binary);
        if (opened[n] < 0)
            break;
        in_order = in_order && opened[n] == n;
    }
    // Closes just the n opens that succeeded, so the probe itself holds no handle afterwards.
    for (int i = 0; i < n; ++i)
        dos_close(opened[i]);
    return n == kHandles && in_order;
}
