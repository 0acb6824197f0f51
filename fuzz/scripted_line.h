#pragma once
// The line and the tick of the writer as a fuzz target sees them: what the target sends comes
// from a script of (ticks of silence, byte) pairs, and time passes only while the writer polls
// the line and finds nothing, one tick a poll. Every exchange therefore ends within its
// time-outs in a bounded number of polls, whatever the script holds, and runs the same way
// each time.
#include <cstddef>
#include <cstdint>
#include <vector>

struct ScriptedReply {
    uint32_t after_ticks;  // silence before this byte, counted from the byte before (the first: from tick 1)
    uint8_t byte;
};

// Starts a new exchange: `stale` lies in the receive buffer already (the flush must drop it),
// `replies` follow in time.
void scripted_line_reset(const std::vector<uint8_t>& stale, const std::vector<ScriptedReply>& replies);

struct ScriptedLineLog {
    std::vector<uint8_t> sent;   // every byte the writer sent, in order
    size_t replies_taken = 0;    // reply bytes the writer took
    size_t stale_taken = 0;      // stale bytes the writer took: always 0 after a flush
    uint64_t ticks = 0;          // ticks that passed
    bool timer_running = false;  // the tick is running now
};
const ScriptedLineLog& scripted_line_log();
