// The target under line trouble: garbage, frames cut short, line-rate pacing, a real device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "sim_harness.h"

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

// Sends random bytes for `span`, reading whatever comes back; returns what came back.
Bytes feed_garbage(PtyPeer& peer, std::mt19937& random, milliseconds span, bool with_request)
{
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes answers;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        Bytes chunk(64);
        for (auto& b : chunk) {
            do
                b = static_cast<std::uint8_t>(byte(random));
            while (!with_request && b == 0xD6);
        }
        peer.send(chunk);
        Bytes got = peer.receive_for(milliseconds(2));
        answers.insert(answers.end(), got.begin(), got.end());
    }
    return answers;
}

}  // namespace

// Seconds of random bytes, before and in write mode: no crash, no hang; before write mode not a
// byte is answered; afterwards the target finds its frames again and answers a new write-mode
// request once it has been switched off and on.
TEST(TargetRobustness, SurvivesGarbage)
{
    TempDir dir;
    SimTarget target({"--frame-timeout", "200", "--log", dir.file("frames.log")});
    PtyPeer peer(target.path());
    std::mt19937 random(20261221);

    EXPECT_EQ(feed_garbage(peer, random, milliseconds(1500), false).size(), 0u);
    EXPECT_EQ(hex(peer.exchange({0xD6}, 1)), "81");

    feed_garbage(peer, random, milliseconds(2000), true);
    std::this_thread::sleep_for(milliseconds(400));  // past the frame time-out
    peer.receive_for(milliseconds(300));
    EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
    EXPECT_EQ(peer.exchange({0x86}, 5).size(), 5u);

    target.signal(SIGUSR1);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    EXPECT_TRUE(target.running());
    EXPECT_EQ(target.stop(SIGTERM), 0);
}

// A frame cut short is dropped after the frame time-out, so the next head starts a frame; with
// the time-out off the target goes on waiting for the rest of it.
TEST(TargetRobustness, UnfinishedFrameTimeOut)
{
    struct Case {
        const char* timeout;
        const char* answer_to_86;
    };
    for (const Case& c : {Case{"200", "86 0f f0 00 00"}, Case{"0", "84 03"}}) {
        SCOPED_TRACE(c.timeout);
        TempDir dir;
        const std::string log = dir.file("frames.log");
        SimTarget target({"--frame-timeout", c.timeout, "--log", log});
        PtyPeer peer(target.path());
        ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
        peer.send({0x82});
        std::this_thread::sleep_for(milliseconds(500));
        // 0x86 completes the designation when the first byte is still waited for: code 0x86 is out
        // of range and is answered with the code in force.
        EXPECT_EQ(hex(peer.exchange({0x86}, 5, milliseconds(1000))), c.answer_to_86);
        target.stop(SIGTERM);
        const auto lines = read_lines(log);
        const bool dropped = std::find(lines.begin(), lines.end(), "rx-incomplete 82") != lines.end();
        EXPECT_EQ(dropped, c.timeout[0] != '0');
    }
}

// At 300 bit/s and 11 bits a character each byte takes about 37 ms each way; the bounds are
// well below that.
TEST(TargetRobustness, PacedAtTheLineRate)
{
    SimTarget target({"--pace", "--rate", "300"});
    PtyPeer peer(target.path());
    auto start = Clock::now();
    peer.send(Bytes(10, 0x55));
    EXPECT_EQ(hex(peer.exchange({0xD6}, 1, milliseconds(5000))), "81");
    EXPECT_GE(Clock::now() - start, milliseconds(250)) << "12 characters in and out";
    start = Clock::now();
    EXPECT_EQ(hex(peer.exchange({0x86}, 5, milliseconds(5000))), "86 0f f0 00 00");
    EXPECT_GE(Clock::now() - start, milliseconds(120)) << "6 characters in and out";
}

// At 115200 bit/s 8E1 a character takes 95.5 us: an 8-Kbyte block and its end frame take about
// 0.78 s to go in, neither much less (faster than the line) nor much more (a paced line that
// loses time at every wake-up of the target).
TEST(TargetRobustness, PacedFastLineKeepsItsRate)
{
    SimTarget target({"--pace", "--rate", "115200", "--parity", "even"});
    PtyPeer peer(target.path());
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    ASSERT_EQ(hex(peer.exchange(designation(7), 2)), "84 07");
    ASSERT_EQ(hex(peer.exchange(erase_frame(0, 1), 1)), "85");
    Bytes data(8192);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13);
    Bytes frames = block_frame(0, data);
    const Bytes end = end_frame(sum_of(data));
    frames.insert(frames.end(), end.begin(), end.end());
    const auto start = Clock::now();
    EXPECT_EQ(hex(peer.exchange(frames, 1, milliseconds(5000))), "82");
    const double line_seconds = static_cast<double>(frames.size() + 1) * 11 / 115200;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 0.9 * line_seconds);
    EXPECT_LE(seconds, 1.5 * line_seconds);
}

// A serial device given by name (here the far side of a pseudo-terminal pair the test makes):
// served with the line settings asked for, which are put back when the target stops.
TEST(TargetRobustness, ServesANamedDevice)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    const int watcher = ::open(device.c_str(), O_RDWR | O_NOCTTY);  // to read the modes
    ASSERT_GE(watcher, 0);
    const RunResult bad = run_target({"--rate", "19200", "/dev/null"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("not a serial device"), std::string::npos) << bad.err;

    {
        // SimTarget adds --pty, so the device run is started here.
        PtyPeer peer(master);
        termios before{};
        ASSERT_EQ(tcgetattr(watcher, &before), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            const std::string program = target_program();
            execl(program.c_str(), program.c_str(), "--quiet", "--rate", "19200", "--parity", "odd", "--stop", "2",
                  device.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        termios during{};
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            ASSERT_EQ(tcgetattr(watcher, &during), 0);
            if (cfgetospeed(&during) == B19200)
                break;
        }
        // A pseudo-terminal keeps rate and stop bits but drops the parity setting.
        EXPECT_TRUE(during.c_cflag & CSTOPB);
        EXPECT_EQ(cfgetospeed(&during), B19200);
        EXPECT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
        EXPECT_EQ(hex(peer.exchange(designation(7), 2)), "84 07");
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        termios after{};
        ASSERT_EQ(tcgetattr(watcher, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
    ::close(watcher);
}
