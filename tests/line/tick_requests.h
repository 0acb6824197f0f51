#pragma once
// The tick sending the write-mode request by itself (DEF at 0), for the tests of either form of
// the line: run it for a while, then check that the far end got one request per tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "line/rsintv.h"
#include "support/pty_peer.h"

namespace linetest {

// Runs the fast tick for `period` with DEF at 0; the ticks it counted.
inline uint32_t run_tick_sending_requests(std::chrono::milliseconds period)
{
    cnt30sec = 0;
    DEF = 0;
    timer_start();
    std::this_thread::sleep_for(period);
    timer_stop();
    DEF = 1;
    return cnt30sec.load();
}

// A second of the tick with DEF at 0 puts one request 0xD6 on the line per tick, and nothing else.
inline void expect_a_request_on_every_tick(fwtest::PtyPeer& peer)
{
    using namespace std::chrono_literals;
    const uint32_t ticks = run_tick_sending_requests(1s);
    const std::vector<uint8_t> got = peer.receive(ticks, 5s);
    EXPECT_GT(ticks, 800u);
    EXPECT_EQ(got.size(), ticks);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0xD6), static_cast<long>(got.size()));
    EXPECT_TRUE(peer.drain(100ms).empty());
}

}  // namespace linetest
