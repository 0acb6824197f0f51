// The driver through a real pseudo-terminal pair: what is sent arrives, what arrives is received.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "line/host_termios.h"
#include "line/line_open.h"
#include "line/rsintv_uart.h"
#include "support/files.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fwtest::PtyPeer;
using fwtest::TempDir;
using fwtest::wait_until;
using linetest::HostLine;

uint16_t waiting()
{
    const uint16_t t = rsintv::tail.load(), p = rsintv::ptr.load();
    return t >= p ? t - p : t + rsintv::size.load() - p;
}

// Every device keeps the transmitter to the line's pace; a pseudo-terminal runs at the raw byte
// path when the binding is told to (FWRITER_COM1_PACED=0). Most cases run both ways.
enum class Pace { unpaced, paced };

class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        BAUDRATE = 115200;  // 11,520 characters a second when paced
        PARITY = 0;
        STOPBIT = 1;
        BITLENGTH = 3;
        setenv("FWRITER_COM1_PACED", "0", 1);
    }
    void TearDown() override { setenv("FWRITER_COM1_PACED", "0", 1); }
    // One byte each way, so the trace has both directions.
    void send_and_receive_one(uint8_t byte)
    {
        sndstart(byte);
        txflash();
        EXPECT_EQ(peer.receive(1, 5s), std::vector<uint8_t>{byte});
        peer.send({static_cast<uint8_t>(~byte)});
        ASSERT_TRUE(wait_until([] { return rxcheck() == 1; }, 5s));
        EXPECT_EQ(rxreceive(), static_cast<uint8_t>(~byte));
    }

    PtyPeer peer{PtyPeer::com1};
};

class LoopbackBothPaces : public Loopback, public ::testing::WithParamInterface<Pace> {
protected:
    void SetUp() override
    {
        Loopback::SetUp();
        if (paced())
            setenv("FWRITER_COM1_PACED", "1", 1);
    }
    bool paced() const { return GetParam() == Pace::paced; }
};

TEST_P(LoopbackBothPaces, QueuedBytesArriveInOrder)
{
    linetest::open_line();
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> sent = fwtest::pattern_bytes(3000);
    for (uint8_t b : sent) {
        sndstart(b);
        txflash();
    }
    // A few queued at once, then one flush.
    for (uint8_t b : {0xD6, 0x55, 0xFF})
        sndstart(b);
    txflash();
    sent.insert(sent.end(), {0xD6, 0x55, 0xFF});
    EXPECT_EQ(peer.receive(sent.size(), 5s), sent);
    if (paced()) {  // no faster than the line: 10 bits a character at 115200 bit/s
        const double line_seconds = sent.size() * 10 / 115200.0;
        EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9 * line_seconds);
    }
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, SenderWaitsWhileTheFarEndIsSlowAndLosesNothing)
{
    linetest::open_line();
    // Unpaced, far more than the host device and the machine's queue hold together; paced, the
    // line's 0.3 s of nobody reading many times over.
    std::vector<uint8_t> sent(paced() ? 8000 : 40000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i ^ (i >> 8));
    std::thread sender([&] {
        for (uint8_t b : sent) {
            sndstart(b);
            txflash();
        }
    });
    std::this_thread::sleep_for(300ms);  // nobody reads meanwhile
    EXPECT_EQ(peer.receive(sent.size(), 10s), sent);
    sender.join();
    linetest::close_line();
}

// A far end that stays open but never reads: the bytes go nowhere, as on a line nobody listens
// to, instead of holding the sender for ever; once it reads again, new bytes come through.
// Unpaced only: paced, filling the pseudo-terminal alone would take the line several seconds,
// and what happens when it is full is the same.
TEST_F(Loopback, SenderGoesOnWhenTheFarEndNeverReads)
{
    const TempDir scratch;
    const std::string trace = scratch.file("com1.trace");
    setenv("FWRITER_TRACE", trace.c_str(), 1);
    linetest::open_line();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        // Far more than the host device and the machine's queue hold together.
        for (size_t i = 0; i < 400000; ++i) {
            sndstart(static_cast<uint8_t>(i));
            txflash();
        }
        done = true;
    });
    const bool finished = wait_until([&] { return done.load(); }, 20s);
    EXPECT_TRUE(finished) << "the sender is held by a far end that does not read";
    if (!finished)
        peer.drain(100ms);  // let it finish, so that the test can end
    sender.join();

    peer.drain(200ms);  // whatever the device still held
    const std::vector<uint8_t> frame = {0x86, 0x01, 0x02, 0x03};
    for (uint8_t b : frame)
        sndstart(b);
    txflash();
    EXPECT_EQ(peer.receive(frame.size(), 5s), frame);
    linetest::close_line();
    unsetenv("FWRITER_TRACE");

    const std::string text = fwtest::read_file(trace);
    EXPECT_NE(text.find("the device takes no bytes"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("the device takes bytes again"), std::string::npos);
}

TEST_P(LoopbackBothPaces, BytesFromTheFarEndArriveInTheRing)
{
    linetest::open_line();
    std::vector<uint8_t> sent(60);
    std::iota(sent.begin(), sent.end(), 0x20);
    sent[5] = 0x00;  // a zero is a byte like any other
    peer.send(sent);
    ASSERT_TRUE(wait_until([] { return waiting() == 60; }, 5s)) << waiting();
    std::vector<uint8_t> got;
    while (rxcheck())
        got.push_back(static_cast<uint8_t>(rxreceive()));
    EXPECT_EQ(got, sent);
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, RingWrapsAroundOverManyBytes)
{
    linetest::open_line();
    std::vector<uint8_t> got;
    for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> chunk(70);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<uint8_t>(round * 70 + i);
        peer.send(chunk);
        ASSERT_TRUE(wait_until([] { return waiting() == 70; }, 5s));
        while (rxcheck())
            got.push_back(static_cast<uint8_t>(rxreceive()));
    }
    ASSERT_EQ(got.size(), 560u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << i;
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, HundredthUnreadByteIsDropped)
{
    linetest::open_line();
    std::vector<uint8_t> sent(150);
    std::iota(sent.begin(), sent.end(), 0);
    peer.send(sent);
    ASSERT_TRUE(wait_until([] { return waiting() == 99; }, 5s));
    // The rest is read from the UART and dropped meanwhile; the ring stays full.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waiting(), 99);
    std::vector<uint8_t> got;
    while (rxcheck()) {
        EXPECT_EQ(rxcheck(), 1);
        got.push_back(static_cast<uint8_t>(rxreceive()));
    }
    EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + 99));
    // Nothing of the dropped bytes comes later.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rxcheck(), 0);
    // And the line goes on receiving.
    peer.send({0x81});
    ASSERT_TRUE(wait_until([] { return rxcheck() == 1; }, 5s));
    EXPECT_EQ(rxreceive(), 0x81);
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, ByteWaitingAtOpenBecomesTheFirstByte)
{
    peer.send({0x81, 0x42});
    std::this_thread::sleep_for(50ms);
    linetest::open_line();
    ASSERT_TRUE(wait_until([] { return waiting() == 2; }, 5s));
    EXPECT_EQ(rxreceive(), 0x81);
    EXPECT_EQ(rxreceive(), 0x42);
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, FlushDropsWhatWaits)
{
    linetest::open_line();
    peer.send({1, 2, 3});
    ASSERT_TRUE(wait_until([] { return waiting() == 3; }, 5s));
    rxflush();
    EXPECT_EQ(rxcheck(), 0);
    peer.send({4});
    ASSERT_TRUE(wait_until([] { return rxcheck() == 1; }, 5s));
    EXPECT_EQ(rxreceive(), 4);
    linetest::close_line();
}

TEST_P(LoopbackBothPaces, HostDeviceGetsRateAndStopBitsAndTraceShowsTheRest)
{
    struct Case {
        int32_t bps;
        int16_t parity;
        float stopbit;
        int16_t bitlength;
        uint32_t rate;
        bool two_stop_bits;
        const char* trace_line;
    };
    const Case cases[] = {
        {9600, 3, 1.0f, 3, 9600, false, "line 9600 8E1 DTR=1 RTS=1"},
        {12480, 0, 2.0f, 2, 12800, true, "line 12800 7N2 DTR=1 RTS=1"},
        {15600, 1, 1.5f, 3, 16457, false, "line 16457 8O1 DTR=1 RTS=1"},
        {75, 0, 2.0f, 0, 75, true, "line 75 5N1.5 DTR=1 RTS=1"},
        {115200, 0, 1.0f, 3, 115200, false, "line 115200 8N1 DTR=1 RTS=1"},
    };
    for (const Case& c : cases) {
        const TempDir scratch;
        const std::string trace = scratch.file("com1.trace");
        setenv("FWRITER_TRACE", trace.c_str(), 1);
        BAUDRATE = c.bps;
        PARITY = c.parity;
        STOPBIT = c.stopbit;
        BITLENGTH = c.bitlength;
        linetest::open_line();
        HostLine line;
        ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &line));
        EXPECT_EQ(line.out_rate, c.rate) << c.bps;
        EXPECT_EQ(line.two_stop_bits, c.two_stop_bits) << c.bps;
        EXPECT_FALSE(line.canonical);
        send_and_receive_one(0x5A);
        linetest::close_line();
        unsetenv("FWRITER_TRACE");
        const std::string text = fwtest::read_file(trace);
        EXPECT_NE(text.find(c.trace_line), std::string::npos) << text;
        EXPECT_NE(text.find("TX 5a"), std::string::npos) << text;
        EXPECT_NE(text.find("RX a5"), std::string::npos) << text;
        EXPECT_NE(text.find("DTR=0 RTS=0"), std::string::npos) << text;
        EXPECT_EQ(text.find("a pseudo-terminal, paced as a real line") != std::string::npos, paced()) << text;
    }
}

TEST_P(LoopbackBothPaces, HostSettingsPutBackAtClose)
{
    ASSERT_TRUE(linetest::set_host_cooked(peer.slave_fd(), 4800));
    HostLine before;
    ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &before));
    BAUDRATE = 19200;
    linetest::open_line();
    HostLine during;
    ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &during));
    EXPECT_EQ(during.out_rate, 19200u);
    EXPECT_FALSE(during.canonical);
    linetest::close_line();
    HostLine after;
    ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &after));
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Paces, LoopbackBothPaces, ::testing::Values(Pace::unpaced, Pace::paced),
                         [](const auto& test) { return test.param == Pace::paced ? "Paced" : "Unpaced"; });

TEST(LineOpenFailure, NamesTheDeviceAndTheReasonAndEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("FWRITER_COM1", "/nonexistent/ttyX", 1);
    EXPECT_EXIT(linetest::open_line(), ::testing::ExitedWithCode(1),
                "cannot open COM1 device /nonexistent/ttyX: No such file or directory");
}

}  // namespace
