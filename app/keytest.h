#pragma once
// The operator's ESC: its key code, the one test for it that every wait and every piece of work
// makes, and the key tests without idle for work.
#include "platform/console.h"
#include "platform/machine.h"

inline constexpr int kEsc = 27;

// The ESC test: when a key is waiting it is read; true when it was ESC, any other key is dropped.
inline bool esc_pressed()
{
    if (!con_key_waiting())
        return false;
    return con_read_key() == kEsc;
}

// The console's key test idles the processor for a moment when no key is waiting, which is
// right for a wait (the writer waiting for its target), but an operation that does work between
// two tests (reading the parameter file, building the write-data file) would then be slowed by a
// millisecond or more per test. While one of these is alive the key test does not idle; the
// machine's idle comes back when the last one ends, whichever way the operation ends.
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
    static bool no_idle(int) { return true; }
    static inline int depth_ = 0;
};
