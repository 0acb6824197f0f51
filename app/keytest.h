#pragma once
// Tests for ESC inside work. The console's key test idles the processor for a moment when no
// key is waiting, which is right for a wait (the writer waiting for its target), but an
// operation that does work between two tests (reading the parameter file, building the
// write-data file) would then be slowed by a millisecond or more per test. While one of these
// is alive the key test does not idle; the machine's idle comes back when the last one ends,
// whichever way the operation ends.
#include "platform/console.h"
#include "platform/machine.h"

class KeyTestsWithoutIdle {
public:
    KeyTestsWithoutIdle()
    {
        if (depth_++ == 0) {
            machine_start();  // the machine sets its idle once, when it starts
            con_set_idle_hook(no_idle);
        }
    }
    ~KeyTestsWithoutIdle()
    {
        if (--depth_ == 0)
            con_set_idle_hook(machine_idle);
    }
    KeyTestsWithoutIdle(const KeyTestsWithoutIdle&) = delete;
    KeyTestsWithoutIdle& operator=(const KeyTestsWithoutIdle&) = delete;

private:
    static void no_idle(int) {}
    static inline int depth_ = 0;
};
