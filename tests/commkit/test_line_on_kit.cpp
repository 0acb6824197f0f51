// fwriterk's line on the comm kit: the settings it opens with, the send that waits on a full
// buffer (also at a low rate on a paced line), the transmit-error messages, the receive and the
// flush, and the tick's send, which skips its byte while the buffer is full.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "line/host_termios.h"
#include "line/line_open.h"
#include "line/rsintv_commkit.h"
#include "line/tick_requests.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "support/files.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fwtest::pattern_bytes;
using fwtest::PtyPeer;
using fwtest::TempDir;
using fwtest::wait_until;
using linetest::HostLine;

constexpr uint16_t kLcr = 0x3FB;

// Holds the kit's interrupt off at the controller, so that its transmitter takes nothing.
class HeldInterrupt {
public:
    HeldInterrupt() { outp(kPicMask, inp(kPicMask) | kPicIrq4Bit); }
    ~HeldInterrupt() { release(); }
    void release() { outp(kPicMask, inp(kPicMask) & ~kPicIrq4Bit); }
};

class LineOnKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        BAUDRATE = 9600;
        PARITY = 0;
        STOPBIT = 1;
        BITLENGTH = 8;  // the number of data bits, on the comm kit
        DEF = 1;
    }
    void open()
    {
        linetest::open_line();
        ASSERT_EQ(com_port->status, KIT_OK);
    }
    // Runs body with the console's output captured; what it printed.
    template <class Body>
    std::string printed(Body body)
    {
        con_flush();
        ::testing::internal::CaptureStdout();
        body();
        con_flush();
        return ::testing::internal::GetCapturedStdout();
    }
    PtyPeer peer{PtyPeer::com1};
};

TEST_F(LineOnKit, EvenParityAndOneStopBitWhateverTheFileSaysBitlengthIsDataBits)
{
    struct Case {
        int16_t parity;
        float stopbit;
        int16_t bitlength;
        uint8_t lcr;
        const char* trace_line;
    };
    const Case cases[] = {
        {0, 1.0f, 8, 0x1B, "line 9600 8E1 DTR=1 RTS=1"},
        {1, 2.0f, 7, 0x1A, "line 9600 7E1 DTR=1 RTS=1"},
        {3, 1.5f, 5, 0x18, "line 9600 5E1 DTR=1 RTS=1"},
        {0, 2.0f, 6, 0x19, "line 9600 6E1 DTR=1 RTS=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace_line);
        const TempDir scratch;
        const std::string trace = scratch.file("com1.trace");
        setenv("FWRITER_TRACE", trace.c_str(), 1);
        PARITY = c.parity;
        STOPBIT = c.stopbit;
        BITLENGTH = c.bitlength;
        open();
        EXPECT_EQ(inp(kLcr), c.lcr);
        HostLine line;
        ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &line));
        EXPECT_EQ(line.out_rate, 9600u);
        EXPECT_FALSE(line.two_stop_bits);
        linetest::close_line();
        unsetenv("FWRITER_TRACE");
        // A pseudo-terminal keeps 8 data bits without parity: the trace shows what the line asked.
        EXPECT_NE(fwtest::read_file(trace).find(c.trace_line), std::string::npos) << fwtest::read_file(trace);
    }
}

TEST_F(LineOnKit, OpenFailureSaysTheStatusAndEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("FWRITER_COM1", "/nonexistent/ttyX", 1);
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the message is on standard output: into what the death test reads
            linetest::open_line();
        },
        ::testing::ExitedWithCode(1),
        "cannot open COM1 device /nonexistent/ttyX: No such file or directory\nFailed to open com port. Status = "
        "-11\n");
}

TEST_F(LineOnKit, ReceiveGivesMinusEightWhenEmptyAndTheFlushClearsTheKitsBuffer)
{
    open();
    EXPECT_EQ(rxcheck(), 0);
    EXPECT_EQ(rxreceive(), -8);
    peer.send({0x00, 0x81, 0x42});
    ASSERT_TRUE(wait_until([] { return rxcheck() == 1; }, 5s));
    EXPECT_EQ(rxreceive(), 0x00);
    std::this_thread::sleep_for(50ms);
    rxflush();
    EXPECT_EQ(rxcheck(), 0);
    EXPECT_EQ(rxreceive(), -8);
    peer.send({0x86});
    ASSERT_TRUE(wait_until([] { return rxcheck() == 1; }, 5s));
    EXPECT_EQ(rxreceive(), 0x86);
    linetest::close_line();
}

TEST_F(LineOnKit, TxflashReturnsAtOnceAndTheKitSendsWhatItHolds)
{
    open();
    HeldInterrupt held;
    const std::vector<uint8_t> frame = {0xD6, 0x55, 0xFF};
    for (uint8_t b : frame)
        EXPECT_EQ(sndstart(b), 1);
    const auto start = std::chrono::steady_clock::now();
    txflash();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(peer.drain(100ms).empty());
    held.release();
    EXPECT_EQ(peer.receive(frame.size(), 5s), frame);
    linetest::close_line();
}

// A full buffer: sndstart asks again until the kit's transmit interrupt has made room, without
// a message, and the byte goes out after the others.
TEST_F(LineOnKit, SendWaitsOnAFullBufferWithoutAMessage)
{
    open();
    HeldInterrupt held;
    const std::vector<uint8_t> sent = pattern_bytes(_DefaultTXBufferSize + 1);
    for (size_t i = 0; i < _DefaultTXBufferSize; ++i)
        ASSERT_EQ(sndstart(sent[i]), 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        held.release();
    });
    int16_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string said = printed([&] { queued = sndstart(sent.back()); });
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(said, "");
    EXPECT_GE(waited, 250ms);
    EXPECT_EQ(peer.receive(sent.size(), 5s), sent);
    linetest::close_line();
}

// On a line that keeps its pace, as every real device does, the kit's buffer fills from the
// caller far faster than 9600 bit/s empties it: each byte past the 1050 waits in sndstart for
// the line to take one, without a message, and the whole stream arrives in order at the line's
// rate (8E1: 11 bits a character, 1090 characters in about 1.25 s).
TEST_F(LineOnKit, OnAPacedLineAFullBufferHoldsTheSenderUntilTheLineTakesAByte)
{
    struct PacedWiring {
        PacedWiring() { setenv("FWRITER_COM1_PACED", "1", 1); }
        ~PacedWiring() { setenv("FWRITER_COM1_PACED", "0", 1); }
    } paced;
    BAUDRATE = 9600;
    open();
    const std::vector<uint8_t> sent = pattern_bytes(_DefaultTXBufferSize + 40);
    size_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string said = printed([&] {
        for (uint8_t b : sent)
            queued += sndstart(b) == 1;
    });
    EXPECT_EQ(said, "");
    EXPECT_EQ(queued, sent.size());
    EXPECT_EQ(peer.receive(sent.size(), 10s), sent);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s) << "the line went faster than 9600 bit/s: not paced";
    linetest::close_line();
}

TEST_F(LineOnKit, TransmitErrorsSayWhatHappenedAndTheByteIsLost)
{
    open();
    {
        HeldInterrupt held;
        for (size_t i = 0; i < _DefaultTXBufferSize; ++i)
            ASSERT_EQ(sndstart(0x11), 1);
        int16_t queued = 1;
        // The transmitter takes nothing: the kit gives up after its time-out.
        EXPECT_EQ(printed([&] { queued = sndstart(0xEE); }), "Tx Time Out\n");
        EXPECT_EQ(queued, 0);
    }
    const std::vector<uint8_t> got = peer.receive(_DefaultTXBufferSize, 5s);
    EXPECT_EQ(got, std::vector<uint8_t>(_DefaultTXBufferSize, 0x11));
    EXPECT_TRUE(peer.drain(100ms).empty());
    linetest::close_line();

    int16_t queued = 1;
    EXPECT_EQ(printed([&] { queued = sndstart(0x22); }), "General Tx Error\n");
    EXPECT_EQ(queued, 0);
}

// The tick cannot wait for room (the kit's interrupt cannot run inside it): while the buffer
// is full its byte is skipped and the tick goes on; with room it sends on every tick.
TEST_F(LineOnKit, TickSkipsItsRequestWhileTheBufferIsFullAndSendsOnEveryTickOtherwise)
{
    open();
    const std::vector<uint8_t> filler = pattern_bytes(_DefaultTXBufferSize);
    {
        HeldInterrupt held;
        for (uint8_t b : filler)
            ASSERT_EQ(sndstart(b), 1);
        EXPECT_GT(linetest::run_tick_sending_requests(300ms), 200u) << "the tick waited for room";
    }
    EXPECT_EQ(peer.receive(filler.size(), 5s), filler);
    EXPECT_TRUE(peer.drain(200ms).empty()) << "a request of a full tick went out later";

    linetest::expect_a_request_on_every_tick(peer);
    linetest::close_line();
}

}  // namespace
