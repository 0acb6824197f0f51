#pragma once
// The reference of the line benchmarks: bytes written into a pseudo-terminal pair in plain
// pieces while a thread drains the far end, as a program that needs no byte-by-byte sending
// would use the line.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_peer.h"

namespace bench {

// Reads from fd until `expected` has come; true when it came whole and unchanged (five seconds
// without a byte ends the reading).
inline bool drain_equal(int fd, const std::vector<uint8_t>& expected)
{
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    bool same = true;
    while (got < expected.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        const size_t take = std::min(static_cast<size_t>(n), expected.size() - got);
        same &=
            std::equal(buf.begin(), buf.begin() + static_cast<long>(take), expected.begin() + static_cast<long>(got));
        got += static_cast<size_t>(n);
    }
    return same && got == expected.size();
}

// Seconds to write `data` in pieces of `piece` bytes into a fresh pair that a thread drains;
// -1 when the data did not arrive whole.
inline double plain_copy(const std::vector<uint8_t>& data, size_t piece = 4096)
{
    fwtest::PtyPeer pair;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread peer([&] { ok = drain_equal(pair.fd(), data); });
    for (size_t off = 0; off < data.size();) {
        const ssize_t w = write(pair.slave_fd(), data.data() + off, std::min(piece, data.size() - off));
        if (w > 0)
            off += static_cast<size_t>(w);
    }
    peer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
}

}  // namespace bench
