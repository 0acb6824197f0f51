// Menu items 1 and 3, the write-mode request, end to end: a deliverable in a pseudo-terminal,
// its COM1 a second pseudo-terminal whose far end is either the target simulator or this test
// itself (a recording PtyPeer, where the test must see every byte and its time).
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace fwtest;
using Clock = std::chrono::steady_clock;

// The first line of a message as the deliverable words it: code 21 (shown while the request is
// sent), 18 (no ACK), 37 (ESC).
std::string first_line(const Deliverable& d, int code)
{
    const std::string text = message_text(d.name, code);
    return text.substr(0, text.find('\n'));
}

std::string parameter_file(int txtime, long acktime)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n30:%d\r\n50:%ld\r\n70:C:\\FLASH\\IMAGE.BIN\r\n", txtime,
                  acktime);
    return text;
}

// Every device keeps the writer's transmitter to the line's pace; a pseudo-terminal, as COM1 is
// here, runs at the raw byte path when the wiring says so.
enum class Pace { unpaced, paced };

EnvAdditions line_wiring(const std::string& com1, Pace pace)
{
    EnvAdditions env{{"FWRITER_COM1", com1}};
    env.emplace_back("FWRITER_COM1_PACED", pace == Pace::paced ? "1" : "0");
    return env;
}

class WriteMode : public ::testing::TestWithParam<std::tuple<Deliverable, Pace>> {
protected:
    const Deliverable& deliverable() const { return std::get<0>(GetParam()); }
    void start(const std::string& com1, int txtime, long acktime)
    {
        dir.write("WM.DAT", parameter_file(txtime, acktime));
        session.start({bin_path(deliverable().name), "WM.DAT"}, line_wiring(com1, std::get<1>(GetParam())), dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    }
    // Chooses a menu item; returns the screen offset from before the choice.
    size_t choose(const char* item)
    {
        const size_t from = session.mark();
        session.send(std::string(item) + key::enter);
        return from;
    }
    // The request has flushed the line and started the tick: the bell it rings then, or, where
    // it rings none, a moment after code 21 (shown right before it starts).
    bool wait_request_started(size_t raw_from, size_t from, std::chrono::milliseconds timeout)
    {
        if (deliverable().bell)
            return wait_until([&] { return session.raw().find('\a', raw_from) != std::string::npos; }, timeout);
        if (!session.wait_for(first_line(deliverable(), 21), timeout, from))
            return false;
        std::this_thread::sleep_for(100ms);
        return true;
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
    const size_t raw_from = session.raw().size();
    const size_t from = choose("3");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    const std::string after = session.screen().substr(from);
    EXPECT_NE(after.find(first_line(deliverable(), 21)), std::string::npos) << after;
    EXPECT_EQ(after.find(first_line(deliverable(), 18)), std::string::npos) << after;
    EXPECT_EQ(after.find(kEndReturn), std::string::npos) << after;
    EXPECT_EQ(session.raw().find('\a', raw_from) != std::string::npos, deliverable().bell);
    end_program();
}

TEST_P(WriteMode, AckAfterOtherBytesIsAccepted)
{
    TargetSim target({"--quiet", "--noise-before-ack", "7"});
    start(target.pty_path(), 10, 600000);
    const size_t from = choose("3");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_EQ(session.screen().find(first_line(deliverable(), 18), from), std::string::npos) << session.screen();
    end_program();
}

TEST_P(WriteMode, AckBeforeTheFirstRequestIsAccepted)
{
    PtyPeer peer;
    peer.record();
    start(peer.path(), 1000, 600000);  // first request only after about a second
    const size_t raw_from = session.raw().size();
    const size_t from = choose("3");
    ASSERT_TRUE(wait_request_started(raw_from, from, 10s));
    peer.send(0x81);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_EQ(peer.count(), 0u) << "a request went out before the ACK was taken";
    EXPECT_EQ(session.screen().find(first_line(deliverable(), 18), from), std::string::npos);
    end_program();
}

TEST_P(WriteMode, NoAckGivesCode18AfterAckTimeThenEndOrReturn)
{
    PtyPeer peer;
    peer.record();
    start(peer.path(), 10, 971);  // 971 ticks: one second
    size_t from = choose("3");
    ASSERT_TRUE(peer.wait_count(1, 10s));
    const auto first_request = peer.arrivals().front().at;
    ASSERT_TRUE(session.wait_for(first_line(deliverable(), 18), 10s, from)) << session.screen();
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
    EXPECT_EQ(session.screen().find(first_line(deliverable(), 21), from), std::string::npos);

    // 1: the start screen, then the menu.
    from = choose("3");
    ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
    from = choose("1");
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
    EXPECT_NE(session.screen().find(first_line(deliverable(), 21), from), std::string::npos);
    end_program();
}

TEST_P(WriteMode, EscDuringTheRequestGivesCode37)
{
    PtyPeer peer;
    peer.record();
    start(peer.path(), 10, 600000);
    size_t from = choose("3");
    ASSERT_TRUE(peer.wait_count(3, 10s));
    session.send("x");  // another key is read and dropped
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for(first_line(deliverable(), 37), 10s, from)) << session.screen();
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
    ASSERT_TRUE(session.wait_for(first_line(deliverable(), 21), 10s, from));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(session.running());
    EXPECT_EQ(session.screen().find(kMenuEnd, from), std::string::npos) << "ended without ESC";
    const size_t esc_from = session.mark();
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, esc_from)) << session.screen();
    EXPECT_NE(session.screen().find(first_line(deliverable(), 21), esc_from), std::string::npos);
    end_program();
}

INSTANTIATE_TEST_SUITE_P(Deliverables, WriteMode,
                         ::testing::Combine(::testing::ValuesIn(all_deliverables()),
                                            ::testing::Values(Pace::unpaced, Pace::paced)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) == Pace::paced ? "_Paced" : "_Unpaced");
                         });

// The request rate of items 1 and 3 for three periods, measured at the far end of the line. A
// request is counted by its 0xD6: fwriterk's item 3 repeats 0xD6 0x55 0xFF from the foreground
// loop, the tick (TXTIME 1) sends 0xD6 alone.
TEST(WriteModeRate, RequestsPerSecondFollowTxTime)
{
    struct Case {
        const char* deliverable;
        const char* item;
        int txtime;
        double per_second;
        double tolerance;  // the tick sends at TXTIME 1; the foreground loop otherwise
        std::chrono::milliseconds window;
        std::vector<uint8_t> request;
        Pace pace = Pace::unpaced;
    };
    const Case cases[] = {
        {"fwriter13", "1", 10, 97.1, 0.12, 2000ms, {0xD6}},
        {"fwriter13", "1", 1, 970.9, 0.05, 2000ms, {0xD6}},
        {"fwriter13", "1", 100, 9.71, 0.12, 3100ms, {0xD6}},
        {"fwriterk", "1", 1, 970.9, 0.05, 1000ms, {0xD6}},
        {"fwriterk", "1", 10, 97.1, 0.12, 1000ms, {0xD6}},
        {"fwriterk", "1", 100, 9.71, 0.12, 2100ms, {0xD6}},
        {"fwriterk", "3", 1, 970.9, 0.05, 1000ms, {0xD6}},
        {"fwriterk", "3", 10, 97.1, 0.12, 1000ms, {0xD6, 0x55, 0xFF}},
        {"fwriterk", "3", 100, 9.71, 0.12, 2100ms, {0xD6, 0x55, 0xFF}},
        // Paced as a real line: the fastest requests, where the line's pace could hold them back
        // (at 38400 bit/s 8E1 the line carries 3,490 characters a second).
        {"fwriter13", "1", 1, 970.9, 0.05, 1000ms, {0xD6}, Pace::paced},
        {"fwriterk", "1", 1, 970.9, 0.05, 1000ms, {0xD6}, Pace::paced},
        {"fwriterk", "3", 1, 970.9, 0.05, 1000ms, {0xD6}, Pace::paced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deliverable) + " item " + c.item + " TXTIME " + std::to_string(c.txtime) +
                     (c.pace == Pace::paced ? " paced" : ""));
        PtyPeer peer;
        peer.record();
        TempDir dir;
        PtySession session;
        dir.write("WM.DAT", parameter_file(c.txtime, 600000));
        session.start({bin_path(c.deliverable), "WM.DAT"}, line_wiring(peer.path(), c.pace), dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
        session.send(std::string(c.item) + key::enter);
        ASSERT_TRUE(peer.wait_count(1, 10s));
        std::this_thread::sleep_for(c.window + 300ms);
        const auto arrivals = peer.arrivals();
        // Counted over a window that starts at the first request.
        const auto begin = arrivals.front().at;
        const auto end = begin + c.window;
        size_t in_window = 0;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            ASSERT_EQ(arrivals[i].byte, c.request[i % c.request.size()]) << "byte " << i;
            if (arrivals[i].byte == 0xD6 && arrivals[i].at >= begin && arrivals[i].at < end)
                ++in_window;
        }
        const double rate = in_window / std::chrono::duration<double>(c.window).count();
        std::printf("%s item %s TXTIME %d%s: %.2f requests a second\n", c.deliverable, c.item, c.txtime,
                    c.pace == Pace::paced ? " paced" : "", rate);
        EXPECT_NEAR(rate, c.per_second, c.per_second * c.tolerance);
        size_t from = session.mark();
        session.send(key::esc);
        if (std::string(c.item) == "3") {  // code 37, then back to the menu
            ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
            from = session.mark();
            session.send(std::string("2") + key::enter);
        }
        ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();
        session.send(std::string("8") + key::enter);
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
}

// A COM1 that cannot be opened, or that another program holds, ends the program at the
// moment it would open the line: one line naming the device and why, status 1, terminal back.
// On the comm kit the open's status follows.
TEST(LineOpen, DeviceThatCannotBeOpenedOrIsHeldEndsWithOneLineAndStatusOne)
{
    PtyPeer held;
    const int holder = open(held.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string missing = "/nonexistent/ttyS9";
    struct Case {
        const char* deliverable;
        std::string device;
        std::string said;
    };
    const Case cases[] = {
        {"fwriter13", missing, "cannot open COM1 device " + missing + ": No such file or directory\n"},
        {"fwriter13", held.path(), "cannot open COM1 device " + held.path() + ": it is in use by another program\n"},
        {"fwriterk", missing,
         "cannot open COM1 device " + missing + ": No such file or directory\nFailed to open com port. Status = -11\n"},
        {"fwriterk", held.path(),
         "cannot open COM1 device " + held.path() +
             ": it is in use by another program\nFailed to open com port. Status = -11\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deliverable) + " " + c.device);
        TempDir dir;
        PtySession session;
        dir.write("WM.DAT", parameter_file(10, 600000));
        session.start({bin_path(c.deliverable), "WM.DAT"}, {{"FWRITER_COM1", c.device}}, dir.path());
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        EXPECT_NE(session.screen().find(c.said), std::string::npos) << session.screen();
        EXPECT_EQ(session.screen().find(kMenuEnd), std::string::npos);
        EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()));
    }
    close(holder);
}

// A second writer on a device that a writer holds: it ends at once with one line naming the
// device, status 1, while the first goes on undisturbed. (Tests run as root, whom the device's
// exclusive mode does not bind: the lock does.)
TEST(LineOpen, SecondWriterOnTheSameDeviceEndsWithOneLineAndStatusOne)
{
    struct Case {
        const char* deliverable;
        const char* after;  // what follows the line on the comm kit
    };
    const Case cases[] = {{"fwriter13", ""}, {"fwriterk", "Failed to open com port. Status = -11\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deliverable);
        TargetSim target({"--quiet"});
        TempDir dir;
        dir.write("WM.DAT", parameter_file(10, 600000));
        PtySession first;
        first.start({bin_path(c.deliverable), "WM.DAT"}, {{"FWRITER_COM1", target.pty_path()}}, dir.path());
        ASSERT_TRUE(first.wait_for(kMenuEnd)) << first.screen();

        PtySession second;
        second.start({bin_path(c.deliverable), "WM.DAT"}, {{"FWRITER_COM1", target.pty_path()}}, dir.path());
        auto status = second.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << second.screen();
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        const std::string said =
            "cannot open COM1 device " + target.pty_path() + ": it is in use by another program\n" + c.after;
        EXPECT_NE(second.screen().find(said), std::string::npos) << second.screen();
        EXPECT_EQ(second.screen().find(kMenuEnd), std::string::npos);

        // The first still has its line: item 3 meets the target's ACK.
        const size_t from = first.mark();
        first.send(std::string("3") + key::enter);
        ASSERT_TRUE(first.wait_for(kMenuEnd, 10s, from + 1)) << first.screen();
        first.send(std::string("8") + key::enter);
        auto first_status = first.wait_exit(10s);
        ASSERT_TRUE(first_status.has_value());
        EXPECT_TRUE(first_status->exited_with(0)) << first_status->describe();
    }
}

TEST(LineTrace, TraceHoldsTheSettingsAndTheRequests)
{
    TargetSim target({"--quiet"});
    TempDir dir;
    PtySession session;
    dir.write("WM.DAT", parameter_file(10, 600000));
    const std::string trace = dir.file("com1.trace");
    session.start({bin_path("fwriter13"), "WM.DAT"}, {{"FWRITER_COM1", target.pty_path()}, {"FWRITER_TRACE", trace}},
                  dir.path());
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

// The serial device is put back as it was found on every way out: item 8, and a signal, also
// while an exchange runs (fwriterk does not ignore the interrupt key).
TEST(LineRestore, DeviceSettingsPutBackAtTheEndAndOnASignal)
{
    enum class End { item8, sigterm, interrupt_key };
    struct Case {
        const char* deliverable;
        End end;
        int signal;
    };
    std::vector<Case> cases;
    for (const Deliverable& d : all_deliverables()) {
        cases.push_back({d.name, End::item8, 0});
        cases.push_back({d.name, End::sigterm, SIGTERM});
    }
    cases.push_back({"fwriterk", End::interrupt_key, SIGINT});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deliverable) + " " + std::to_string(static_cast<int>(c.end)));
        PtyPeer peer;
        peer.record();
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
        session.start({bin_path(c.deliverable), "WM.DAT"}, {{"FWRITER_COM1", peer.path()}}, dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
        termios during{};
        ASSERT_EQ(tcgetattr(peer.slave_fd(), &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(cfgetospeed(&during), B4800);  // the rate is set through the kernel's own request
        switch (c.end) {
        case End::item8: session.send(std::string("8") + key::enter); break;
        case End::sigterm: session.kill(SIGTERM); break;
        case End::interrupt_key:
            session.send(std::string("1") + key::enter);  // requests going out meanwhile
            ASSERT_TRUE(peer.wait_count(3, 10s));
            session.send(key::ctrl_c);
            break;
        }
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        if (c.signal)
            EXPECT_TRUE(status->killed_by(c.signal)) << status->describe();
        else
            EXPECT_TRUE(status->exited_with(0)) << status->describe();
        EXPECT_TRUE(same_modes(found, [&] {
            termios after{};
            tcgetattr(peer.slave_fd(), &after);
            return after;
        }()));
        EXPECT_TRUE(same_modes(session.initial_modes(), session.terminal_modes()));
    }
}

}  // namespace

// The tick that sends the request (TXTIME 1) on a paced line, at rates where a character lasts
// longer than a tick (1200 and 9600 bit/s 8N1) and where it does not (115200, or the comm kit's
// fastest rate that its parameter file allows). The own driver's
// tick waits for the transmitter, so ticks that fall due meanwhile merge into one and the count
// runs at the line's pace once the transmit FIFO is full; the comm kit's tick never waits. Either
// way the foreground loop runs between ticks: ESC is seen at once and the ACK time-out ends the
// request when its count is reached, not seconds later.
TEST(WriteModeTickOnPacedLine, EscAndAckTimeOutFollowTheTickAtEveryRate)
{
    constexpr double kTickSeconds = 1229 / 1193182.0;
    constexpr double kFifo = 16;  // characters the transmitter takes ahead of the line
    struct Case {
        const char* deliverable;
        unsigned rate;
        long acktime;
    };
    const Case cases[] = {
        {"fwriter13", 1200, 150},  {"fwriter13", 9600, 1000}, {"fwriter13", 115200, 1000},
        {"fwriterk", 1200, 1000},  {"fwriterk", 9600, 1000},  {"fwriterk", 38400, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deliverable) + " at " + std::to_string(c.rate));
        const Deliverable& d = deliverable(c.deliverable);
        const double character = 10.0 / c.rate;  // 8N1
        // The own driver's count waits for the line once the requests are a FIFO ahead of it; the
        // transmitter then takes a FIFO's worth at a time, so the count steps in those.
        const double count = static_cast<double>(c.acktime + 1);
        const bool waits = d.name != std::string("fwriterk");
        const double earliest = waits ? std::max(count * kTickSeconds, (count - kFifo) * character) : count * kTickSeconds;
        const double latest = waits ? std::max(count * kTickSeconds, count * character) : earliest;
        const double expected = (earliest + latest) / 2;

        TargetSim target({"--quiet", "--pace", "--rate", std::to_string(c.rate), "--parity", "none", "--silent",
                          "wmode"});
        TempDir dir;
        PtySession session;
        char text[160];
        std::snprintf(text, sizeof text, "20:%u\r\n21:0\r\n22:1\r\n23:8\r\n30:1\r\n50:%ld\r\n", c.rate, c.acktime);
        dir.write("WM.DAT", text);
        session.start({bin_path(d.name), "WM.DAT"}, line_wiring(target.pty_path(), Pace::paced), dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();

        // Code 18, timed from code 21 (shown right before the request starts).
        size_t from = session.mark();
        session.send(std::string("3") + key::enter);
        ASSERT_TRUE(session.wait_for(first_line(d, 21), 10s, from)) << session.screen();
        const auto started = Clock::now();
        ASSERT_TRUE(session.wait_for(first_line(d, 18), 30s, from)) << session.screen();
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("%s at %u bit/s, ACKTIME %ld: code 18 after %.3f s (expected %.3f to %.3f s)\n", d.name,
                    c.rate, c.acktime, took, earliest, latest);
        EXPECT_GE(took, earliest * 0.95 - 0.03);
        EXPECT_LE(took, latest * 1.05 + 0.03);
        ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
        from = session.mark();
        session.send(std::string("2") + key::enter);
        ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();

        // ESC halfway through the next request: code 37.
        from = session.mark();
        session.send(std::string("3") + key::enter);
        ASSERT_TRUE(session.wait_for(first_line(d, 21), 10s, from)) << session.screen();
        std::this_thread::sleep_for(std::chrono::duration<double>(expected / 2));
        from = session.mark();
        const auto pressed = Clock::now();
        session.send(key::esc);
        ASSERT_TRUE(session.wait_for(first_line(d, 37), 30s, from)) << session.screen();
        const double esc = std::chrono::duration<double>(Clock::now() - pressed).count();
        std::printf("%s at %u bit/s: ESC honoured after %.3f s\n", d.name, c.rate, esc);
        EXPECT_LT(esc, 0.2);
        EXPECT_EQ(session.screen().find(first_line(d, 18), from), std::string::npos) << session.screen();
        ASSERT_TRUE(session.wait_for(kEndReturn, 10s, from)) << session.screen();
        from = session.mark();
        session.send(std::string("2") + key::enter);
        ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from)) << session.screen();

        session.send(std::string("8") + key::enter);
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
}
