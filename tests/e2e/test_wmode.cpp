// Menu items 1 and 3, the write-mode request, end to end: a deliverable in a pseudo-terminal,
// its COM1 a second pseudo-terminal whose far end is either the target simulator or this test
// itself (where the test must see every byte and its time).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/raw_pty.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using Clock = std::chrono::steady_clock;

// The far end of COM1 played by the test: every byte the writer sends, with its arrival time.
class LinePeer {
public:
    LinePeer()
    {
        path_ = open_raw_pty(master_, slave_);
        if (path_.empty())
            throw std::runtime_error("openpty failed");
        reader_ = std::thread([this] { read_loop(); });
    }
    ~LinePeer()
    {
        stop_ = true;
        reader_.join();
        close(master_);
        close(slave_);
    }
    const std::string& path() const { return path_; }
    int slave_fd() const { return slave_; }

    void send(uint8_t byte) { [[maybe_unused]] ssize_t w = write(master_, &byte, 1); }

    struct Arrival {
        uint8_t byte;
        Clock::time_point at;
    };
    std::vector<Arrival> arrivals() const
    {
        std::lock_guard lk(mu_);
        return arrivals_;
    }
    size_t count() const
    {
        std::lock_guard lk(mu_);
        return arrivals_.size();
    }
    bool wait_count(size_t n, std::chrono::milliseconds timeout) const
    {
        return wait_until([&] { return count() >= n; }, timeout);
    }

private:
    void read_loop()
    {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);  // the writer has the line closed
                continue;
            }
            const auto now = Clock::now();
            std::lock_guard lk(mu_);
            for (ssize_t i = 0; i < n; ++i)
                arrivals_.push_back({buf[i], now});
        }
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mu_;
    std::vector<Arrival> arrivals_;
};

struct Deliverable {
    const char* name;
    const char* sending;  // code 21
    const char* no_ack;   // code 18
    const char* esc;      // code 37
};

void PrintTo(const Deliverable& d, std::ostream* os)
{
    *os << d.name;
}

const Deliverable kWithOwnUart[] = {
    {"fwriter13", "Sending Write-Mode request. Please turn T/U's Power ON.", "Cannot receive Write-Mode ACK.",
     "Transaction discontinued during Write-Mode request."},
    {"fwriter12", "Sending Write-Mode request. Please turn T/U's Power ON.", "Cannot receive Write-Mode ACK.",
     "Transaction discontinued during Write-Mode request."},
    {"hhwriter", "Write mode request Command will be sent.So please turn on H/H's Power Switch.",
     "Cannot receive a write-mode-ACK.", "Transaction was discontinued while sending Write-Mode-request."},
};

constexpr const char* kMenuEnd = "Select Number";
constexpr const char* kEndReturn = "2. Return to Start screen";

std::string parameter_file(int txtime, long acktime)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n30:%d\r\n50:%ld\r\n70:C:\\FLASH\\IMAGE.BIN\r\n", txtime,
                  acktime);
    return text;
}

class WriteMode : public ::testing::TestWithParam<Deliverable> {
protected:
    void start(const std::string& com1, int txtime, long acktime)
    {
        dir.write("WM.DAT", parameter_file(txtime, acktime));
        session.start({bin_path(GetParam().name), "WM.DAT"}, {{"FWRITER_COM1", com1}}, dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    }
    // Chooses a menu item; returns the screen offset from before the choice.
    size_t choose(const char* item)
    {
        const size_t from = session.mark();
        session.send(std::string(item) + key::enter);
        return from;
    }
    // The bell that a request rings once it has flushed and started the tick.
    bool wait_bell(size_t raw_from, std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return session.raw().find('\a', raw_from) != std::string::npos; }, timeout);
    }
    void end_program()
    {
        session.send(std::string("8") + key::enter);
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
    TempDir dir;
    PtySession session;
};

TEST_P(WriteMode, AckReturnsToTheMenuWithoutMessage)
{
    TargetSim target({"--quiet"});
    start(target.pty_path(), 10, 600000);
    const size_t from = choose("3");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    const std::string after = session.screen().substr(from);
    EXPECT_NE(after.find(GetParam().sending), std::string::npos) << after;
    EXPECT_EQ(after.find(GetParam().no_ack), std::string::npos) << after;
    EXPECT_EQ(after.find(kEndReturn), std::string::npos) << after;
    end_program();
}

TEST_P(WriteMode, AckAfterOtherBytesIsAccepted)
{
    TargetSim target({"--quiet", "--noise-before-ack", "7"});
    start(target.pty_path(), 10, 600000);
    const size_t from = choose("3");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_EQ(session.screen().find(GetParam().no_ack, from), std::string::npos) << session.screen();
    end_program();
}

TEST_P(WriteMode, AckBeforeTheFirstRequestIsAccepted)
{
    LinePeer peer;
    start(peer.path(), 1000, 600000);  // first request only after about a second
    const size_t raw_from = session.raw().size();
    const size_t from = choose("3");
    ASSERT_TRUE(wait_bell(raw_from, 10s));
    peer.send(0x81);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_EQ(peer.count(), 0u) << "a request went out before the ACK was taken";
    EXPECT_EQ(session.screen().find(GetParam().no_ack, from), std::string::npos);
    end_program();
}

TEST_P(WriteMode, NoAckGivesCode18AfterAckTimeThenEndOrReturn)
{
    LinePeer peer;
    start(peer.path(), 10, 971);  // 971 ticks: one second
    size_t from = choose("3");
    ASSERT_TRUE(peer.wait_count(1, 10s));
    const auto first_request = peer.arrivals().front().at;
    ASSERT_TRUE(session.wait_for(GetParam().no_ack, 10s, from)) << session.screen();
    // The first request goes out 10 ticks after the start.
    const double seconds = std::chrono::duration<double>(Clock::now() - first_request).count() + 0.0103;
    std::printf("ACKTIME 971: code 18 after %.3f s\n", seconds);
    EXPECT_NEAR(seconds, 1.0, 0.1);
    ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
    // Requests stop with the exchange (a request sent in its last pass may still be on its way).
    std::this_thread::sleep_for(100ms);
    const size_t sent = peer.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.count(), sent);

    // 2: back to the menu, without the start screen.
    from = choose("2");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_EQ(session.screen().find(GetParam().sending, from), std::string::npos);

    // 1: the start screen, then the menu.
    from = choose("3");
    ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
    from = choose("1");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_NE(session.screen().find(GetParam().sending, from), std::string::npos);
    end_program();
}

TEST_P(WriteMode, EscDuringTheRequestGivesCode37)
{
    LinePeer peer;
    start(peer.path(), 10, 600000);
    size_t from = choose("3");
    ASSERT_TRUE(peer.wait_count(3, 10s));
    session.send("x");  // another key is read and dropped
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for(GetParam().esc, 10s, from)) << session.screen();
    ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
    from = choose("2");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    end_program();
}

TEST_P(WriteMode, WithoutAckCheckEndsOnEscByWayOfTheStartScreen)
{
    TargetSim target({"--quiet"});  // it answers 0x81, which item 1 reads and drops
    start(target.pty_path(), 10, 600000);
    const size_t from = choose("1");
    ASSERT_TRUE(session.wait_for(GetParam().sending, 10s, from));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(session.running());
    EXPECT_EQ(session.screen().find(kMenuEnd, from), std::string::npos) << "ended without ESC";
    const size_t esc_from = session.mark();
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, esc_from)) << session.screen();
    EXPECT_NE(session.screen().find(GetParam().sending, esc_from), std::string::npos);
    end_program();
}

INSTANTIATE_TEST_SUITE_P(OwnUart, WriteMode, ::testing::ValuesIn(kWithOwnUart),
                         [](const auto& test) { return std::string(test.param.name); });

// The request rate of item 1 for three periods, measured at the far end of the line.
TEST(WriteModeRate, RequestsPerSecondFollowTxTime)
{
    struct Case {
        int txtime;
        double per_second;
        double tolerance;  // the tick sends at TXTIME 1; the foreground loop otherwise
        std::chrono::milliseconds window;
    };
    const Case cases[] = {
        {10, 97.1, 0.12, 2000ms},
        {1, 970.9, 0.05, 2000ms},
        {100, 9.71, 0.12, 3100ms},
    };
    for (const Case& c : cases) {
        LinePeer peer;
        TempDir dir;
        PtySession session;
        dir.write("WM.DAT", parameter_file(c.txtime, 600000));
        session.start({bin_path("fwriter13"), "WM.DAT"}, {{"FWRITER_COM1", peer.path()}}, dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
        session.send(std::string("1") + key::enter);
        ASSERT_TRUE(peer.wait_count(1, 10s));
        std::this_thread::sleep_for(c.window + 300ms);
        const auto arrivals = peer.arrivals();
        // Counted over a window that starts at the first request.
        const auto begin = arrivals.front().at;
        const auto end = begin + c.window;
        size_t in_window = 0;
        for (const auto& a : arrivals) {
            EXPECT_EQ(a.byte, 0xD6);
            if (a.at >= begin && a.at < end)
                ++in_window;
        }
        const double rate = in_window / std::chrono::duration<double>(c.window).count();
        std::printf("TXTIME %d: %.2f requests a second\n", c.txtime, rate);
        EXPECT_NEAR(rate, c.per_second, c.per_second * c.tolerance) << "TXTIME " << c.txtime;
        const size_t from = session.mark();
        session.send(key::esc);
        ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
        session.send(std::string("8") + key::enter);
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
}

TEST(LineOpen, DeviceThatCannotBeOpenedEndsWithOneLineAndStatusOne)
{
    TempDir dir;
    PtySession session;
    dir.write("WM.DAT", parameter_file(10, 600000));
    session.start({bin_path("fwriter13"), "WM.DAT"}, {{"FWRITER_COM1", "/nonexistent/ttyS9"}}, dir.path());
    auto status = session.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(session.screen().find("cannot open COM1 device /nonexistent/ttyS9: No such file or directory\n"),
              std::string::npos)
        << session.screen();
    EXPECT_EQ(session.screen().find(kMenuEnd), std::string::npos);
    EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()));
}

TEST(LineTrace, TraceHoldsTheSettingsAndTheRequests)
{
    TargetSim target({"--quiet"});
    TempDir dir;
    PtySession session;
    dir.write("WM.DAT", parameter_file(10, 600000));
    const std::string trace = dir.file("com1.trace");
    session.start({bin_path("fwriter13"), "WM.DAT"},
                  {{"FWRITER_COM1", target.pty_path()}, {"FWRITER_TRACE", trace}}, dir.path());
    ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    const size_t from = session.mark();
    session.send(std::string("3") + key::enter);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    session.send(std::string("8") + key::enter);
    auto status = session.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    const std::string text = read_file(trace);
    EXPECT_NE(text.find("line 38400 8E1 DTR=1 RTS=1"), std::string::npos) << text;
    EXPECT_NE(text.find("TX d6"), std::string::npos) << text;
    EXPECT_NE(text.find("RX 81"), std::string::npos) << text;
    EXPECT_NE(text.find("DTR=0 RTS=0"), std::string::npos) << text;
}

// The serial device is put back as it was found on every way out: item 8, and a signal.
TEST(LineRestore, DeviceSettingsPutBackAtTheEndAndOnASignal)
{
    for (const Deliverable& d : kWithOwnUart) {
        for (bool by_signal : {false, true}) {
            SCOPED_TRACE(d.name);
            LinePeer peer;
            termios found{};
            ASSERT_EQ(tcgetattr(peer.slave_fd(), &found), 0);
            found.c_lflag |= ICANON | ECHO;
            found.c_oflag |= OPOST;
            cfsetspeed(&found, B4800);
            ASSERT_EQ(tcsetattr(peer.slave_fd(), TCSANOW, &found), 0);
            ASSERT_EQ(tcgetattr(peer.slave_fd(), &found), 0);

            TempDir dir;
            PtySession session;
            dir.write("WM.DAT", parameter_file(10, 600000));
            session.start({bin_path(d.name), "WM.DAT"}, {{"FWRITER_COM1", peer.path()}}, dir.path());
            ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
            termios during{};
            ASSERT_EQ(tcgetattr(peer.slave_fd(), &during), 0);
            EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
            EXPECT_NE(cfgetospeed(&during), B4800);  // the rate is set through the kernel's own request
            if (by_signal) {
                session.kill(SIGTERM);
            } else {
                session.send(std::string("8") + key::enter);
            }
            auto status = session.wait_exit(10s);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->signalled, by_signal) << status->describe();
            EXPECT_TRUE(same_modes(found, [&] {
                termios after{};
                tcgetattr(peer.slave_fd(), &after);
                return after;
            }())) << (by_signal ? "after SIGTERM" : "after item 8");
        }
    }
}

}  // namespace
