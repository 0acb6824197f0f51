// 1 Mbyte through a pseudo-terminal that a peer drains: byte by byte through sndstart/txflash
// (the way every frame is sent), and as plain 4-Kbyte writes into the same kind of pair.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/line/line_send.h"
#include "bench/pty_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTotal = 1 << 20;
constexpr size_t kPiece = 4096;
constexpr int kRounds = 7;
// A virtual machine's processors speed up only after some time of load: the rounds start after
// this much work, so that neither side is measured on a cold processor.
constexpr auto kWarmUp = std::chrono::milliseconds(500);

std::vector<uint8_t> counting_bytes()
{
    std::vector<uint8_t> data(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        data[i] = static_cast<uint8_t>(i);
    return data;
}

double plain_copy()
{
    const double seconds = bench::plain_copy(counting_bytes(), kPiece);
    if (seconds < 0)
        std::fprintf(stderr, "plain copy: data did not arrive whole\n");
    return seconds;
}

double byte_by_byte()
{
    const bench::LineSend sent = bench::send_byte_by_byte(counting_bytes(), false, 0);
    if (sent.seconds < 0)
        std::fprintf(stderr, "byte by byte: data did not arrive whole\n");
    return sent.seconds;
}

}  // namespace

int main()
{
    std::vector<double> plain, bytes;
    for (const auto until = Clock::now() + kWarmUp; Clock::now() < until;) {
        plain_copy();
        byte_by_byte();
    }
    for (int round = 0; round < kRounds; ++round) {
        plain.push_back(plain_copy());
        bytes.push_back(byte_by_byte());
    }
    std::sort(plain.begin(), plain.end());
    std::sort(bytes.begin(), bytes.end());
    const double p = plain[kRounds / 2], b = bytes[kRounds / 2];
    std::printf("1 Mbyte into a drained pseudo-terminal (median of %d):\n", kRounds);
    std::printf("  plain write, 4-Kbyte pieces:   %8.1f ms  (%6.1f Mbyte/s)\n", p * 1e3, 1.0 / p);
    std::printf("  sndstart/txflash, byte by byte: %8.1f ms  (%6.1f Mbyte/s)\n", b * 1e3, 1.0 / b);
    std::printf("  ratio byte-by-byte / plain:    %8.2f\n", b / p);
    return 0;
}
