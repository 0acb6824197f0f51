#pragma once
// The send path under measure: bytes one by one through sndstart/txflash (the way every frame
// goes to the line) on COM1 wired to a fresh pseudo-terminal pair, which a peer thread drains
// and checks as the far end of the line.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/floor_use.h"
#include "bench/pty_copy.h"
#include "line/rsintv_uart.h"
#include "platform/wiring.h"
#include "support/pty_peer.h"

namespace bench {

struct LineSend {
    double seconds = -1;      // first byte queued to last byte arrived; -1: not arrived whole
    double sender_cpu = 0;    // processor seconds of the writer's side (the process less the peer)
    Use threads;              // the writer's threads (the peer has ended): wake-ups a second by name
};

inline double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// At 115200 bit/s, 8 data bits, one stop bit and `parity` (0 none, 3 even); `paced`: the
// pseudo-terminal is paced as a real line (FWRITER_COM1_PACED=0 runs it at the raw byte path).
inline LineSend send_byte_by_byte(const std::vector<uint8_t>& data, bool paced, int16_t parity)
{
    fwtest::PtyPeer pair(fwtest::PtyPeer::com1);
    setenv("FWRITER_COM1_PACED", paced ? "1" : "0", 1);
    BAUDRATE = 115200;
    PARITY = parity;
    STOPBIT = 1;
    BITLENGTH = 3;
    com1_open();  // as the program's start wires COM1
    pc_v_rsinit();
    bool ok = false;
    double peer_cpu = 0;
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const ProcSample threads_before = sample_process(getpid());
    std::thread peer([&] {
        pthread_setname_np(pthread_self(), "fw-bench-peer");
        const double before = thread_cpu_seconds();
        ok = drain_equal(pair.fd(), data);
        peer_cpu = thread_cpu_seconds() - before;
    });
    for (uint8_t b : data) {
        sndstart(b);
        txflash();
    }
    peer.join();
    LineSend result;
    result.threads = use_between(threads_before, sample_process(getpid()));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.sender_cpu = process_cpu_seconds() - cpu_before - peer_cpu;
    pc_v_rsstop();
    com1_close();
    if (!ok)
        result.seconds = -1;
    return result;
}

}  // namespace bench
