// The comm kit against the machine's 8250, 8259 and vector table, and through a real
// pseudo-terminal pair: the open and the close register by register, the statuses of every call,
// both buffers at their size, and the transmitter that sends from its interrupt.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "commkit/commkit.h"
#include "hostserial/recording_device.h"
#include "line/host_termios.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/wiring.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fwtest::pattern_bytes;
using fwtest::PtyPeer;
using fwtest::wait_until;
using linetest::HostLine;

constexpr uint16_t kDll = 0x3F8, kDlm = 0x3F9, kIer = 0x3F9, kLcr = 0x3FB, kMcr = 0x3FC, kPicMask = 0x21;
constexpr uint8_t kIrq4 = 0x10;
constexpr int kCom1Vector = 0x0C;

void sentinel_handler() {}

// Writes c, asking again while the buffer is full, as the line's send does.
int write_waiting(PORT* port, int c)
{
    int status;
    while ((status = port->write_char(port, c)) == KIT_TX_FULL) {
    }
    return status;
}

std::vector<uint8_t> read_all(PORT* port)
{
    std::vector<uint8_t> got;
    for (int c; (c = port->read_char(port)) >= 0;)
        got.push_back(static_cast<uint8_t>(c));
    return got;
}

void expect_every_call_fails(PORT* port, const char* what)
{
    EXPECT_EQ(port->read_char(port), KIT_GENERAL_ERROR) << what;
    EXPECT_EQ(port->write_char(port, 0x55), KIT_GENERAL_ERROR) << what;
    EXPECT_EQ(IsRXEmpty(port), KIT_GENERAL_ERROR) << what;
    EXPECT_EQ(ClearRXBuffer(port), KIT_GENERAL_ERROR) << what;
    EXPECT_EQ(port->port_close(port), KIT_GENERAL_ERROR) << what;
}

// The port opened and closed as the program does it: its start wires COM1, its end lets it go.
class Kit : public ::testing::Test {
protected:
    PORT* open(long baud = 9600) { return open_port(0, baud, 'E', 8, 1); }
    PORT* open_port(int port, long baud, char parity, int word_length, int stop_bits)
    {
        com1_open();
        return PortOpenKit(port, baud, parity, word_length, stop_bits);
    }
    int close(PORT* port)
    {
        const int status = port->port_close(port);
        com1_close();
        return status;
    }
    PtyPeer peer{PtyPeer::com1};
};

TEST_F(Kit, OpenProgramsTheUartAndOwnsItsInterruptClosePutsThemBack)
{
    struct Case {
        long baud;
        char parity;
        int word_length, stop_bits;
        uint8_t lcr;
        uint16_t divisor;
        uint32_t host_rate;
        bool host_two_stop_bits;
    };
    const Case cases[] = {
        {9600, 'E', 8, 1, 0x1B, 12, 9600, false},
        {12480, 'N', 7, 2, 0x06, 9, 12800, true},  // a rate the divisor cannot make: the next faster
        {75, 'O', 5, 1, 0x08, 1536, 75, false},
        {115200, 'S', 6, 2, 0x3D, 1, 115200, true},
        {300, 'm', 8, 1, 0x2B, 384, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        outp(kMcr, 0x04);  // OUT1, set by someone before
        outp(kPicMask, 0xB8);
        setvect(kCom1Vector, sentinel_handler);

        PORT* port = open_port(0, c.baud, c.parity, c.word_length, c.stop_bits);
        ASSERT_EQ(port->status, KIT_OK);
        EXPECT_EQ(inp(kLcr), c.lcr);
        outp(kLcr, c.lcr | 0x80);
        EXPECT_EQ(inp(kDll) | inp(kDlm) << 8, c.divisor);
        outp(kLcr, c.lcr);
        EXPECT_EQ(inp(kMcr), 0x0B);  // DTR, RTS and OUT2
        EXPECT_EQ(inp(kIer), 0x01);  // received data; the transmitter only while it sends
        EXPECT_EQ(inp(kPicMask), 0xA8);
        EXPECT_NE(getvect(kCom1Vector), sentinel_handler);
        HostLine line;
        ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &line));
        EXPECT_EQ(line.out_rate, c.host_rate);
        EXPECT_EQ(line.two_stop_bits, c.host_two_stop_bits);

        EXPECT_EQ(close(port), KIT_OK);
        EXPECT_EQ(inp(kIer), 0x00);
        EXPECT_EQ(inp(kMcr), 0x04);
        EXPECT_EQ(inp(kPicMask), 0xB8);
        EXPECT_EQ(getvect(kCom1Vector), sentinel_handler);
    }
    // An unmasked line is left unmasked.
    outp(kPicMask, 0xA8);
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    close(port);
    EXPECT_EQ(inp(kPicMask), 0xA8);
    outp(kMcr, 0);
    outp(kPicMask, 0xB8);
    setvect(kCom1Vector, nullptr);
}

TEST_F(Kit, OpenRefusesWhatTheUartCannotDoAndLeavesItAlone)
{
    struct Case {
        int port;
        long baud;
        char parity;
        int word_length, stop_bits;
        int16_t status;
    };
    const Case cases[] = {
        {1, 9600, 'E', 8, 1, KIT_BAD_PORT},        {-1, 9600, 'E', 8, 1, KIT_BAD_PORT},
        {0, 0, 'E', 8, 1, KIT_BAD_BAUD},           {0, 1, 'E', 8, 1, KIT_BAD_BAUD},
        {0, 115201, 'E', 8, 1, KIT_BAD_BAUD},      {0, 9600, 'X', 8, 1, KIT_BAD_PARITY},
        {0, 9600, 'E', 4, 1, KIT_BAD_WORD_LENGTH}, {0, 9600, 'E', 9, 1, KIT_BAD_WORD_LENGTH},
        {0, 9600, 'E', 8, 0, KIT_BAD_STOP_BITS},   {0, 9600, 'E', 8, 3, KIT_BAD_STOP_BITS},
    };
    setvect(kCom1Vector, sentinel_handler);
    outp(kLcr, 0x03);
    for (const Case& c : cases) {
        PORT* port = open_port(c.port, c.baud, c.parity, c.word_length, c.stop_bits);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->status, c.status) << c.port << " " << c.baud << " " << c.parity << c.word_length << c.stop_bits;
        expect_every_call_fails(port, "refused open");
        EXPECT_EQ(getvect(kCom1Vector), sentinel_handler);
        EXPECT_EQ(inp(kLcr), 0x03);
    }
    com1_close();
    setvect(kCom1Vector, nullptr);
}

TEST_F(Kit, DeviceThatCannotBeOpenedOrIsHeldIsAFailedOpen)
{
    setenv("FWRITER_COM1", "/nonexistent/ttyX", 1);
    ::testing::internal::CaptureStderr();
    PORT* port = open();
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(port->status, KIT_NO_DEVICE);
    EXPECT_EQ(said, "cannot open COM1 device /nonexistent/ttyX: No such file or directory\n");
    expect_every_call_fails(port, "no device");

    // Another program holds the device.
    setenv("FWRITER_COM1", peer.path().c_str(), 1);
    const int holder = ::open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ::testing::internal::CaptureStderr();
    port = open();
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(port->status, KIT_NO_DEVICE);
    EXPECT_EQ(said, "cannot open COM1 device " + peer.path() + ": it is in use by another program\n");
    ::close(holder);

    port = open();
    ASSERT_EQ(port->status, KIT_OK);
    close(port);
}

TEST_F(Kit, SecondOpenIsRefusedAndTheOpenPortGoesOn)
{
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    PORT* second = open(19200);
    EXPECT_EQ(second->status, KIT_PORT_IN_USE);
    expect_every_call_fails(second, "second open");
    EXPECT_EQ(port->write_char(port, 0x5A), KIT_OK);
    EXPECT_EQ(peer.receive(1, 5s), std::vector<uint8_t>{0x5A});
    close(port);
}

TEST_F(Kit, BytesGoBothWaysInOrderAndEmptyIsMinusEight)
{
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    EXPECT_EQ(IsRXEmpty(port), 1);
    EXPECT_EQ(port->read_char(port), KIT_RX_EMPTY);

    const std::vector<uint8_t> sent = pattern_bytes(5000);  // several buffers' worth
    for (uint8_t b : sent)
        ASSERT_EQ(write_waiting(port, b), KIT_OK);
    EXPECT_EQ(peer.receive(sent.size(), 5s), sent);

    std::vector<uint8_t> incoming(600);
    std::iota(incoming.begin(), incoming.end(), 0);
    peer.send(incoming);
    std::vector<uint8_t> got;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<uint8_t> more = read_all(port);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= incoming.size();
        },
        5s));
    EXPECT_EQ(got, incoming);  // a zero is a byte like any other
    EXPECT_EQ(IsRXEmpty(port), 1);
    EXPECT_EQ(port->read_char(port), KIT_RX_EMPTY);
    close(port);
}

TEST_F(Kit, ReceiveBufferHolds1050BytesAndDropsTheRest)
{
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    const std::vector<uint8_t> sent = pattern_bytes(1300);
    peer.send(sent);
    std::this_thread::sleep_for(500ms);  // every byte has reached the kit meanwhile
    EXPECT_EQ(IsRXEmpty(port), 0);
    EXPECT_EQ(read_all(port), std::vector<uint8_t>(sent.begin(), sent.begin() + _DefaultRXBufferSize));
    // Reception goes on once there is room.
    peer.send({0x81});
    ASSERT_TRUE(wait_until([&] { return IsRXEmpty(port) == 0; }, 5s));
    EXPECT_EQ(port->read_char(port), 0x81);
    close(port);
}

TEST_F(Kit, ClearDropsWhatWaitsAndLaterBytesCome)
{
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    peer.send({1, 2, 3});
    ASSERT_TRUE(wait_until([&] { return IsRXEmpty(port) == 0; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ClearRXBuffer(port), KIT_OK);
    EXPECT_EQ(IsRXEmpty(port), 1);
    EXPECT_EQ(port->read_char(port), KIT_RX_EMPTY);
    peer.send({4});
    ASSERT_TRUE(wait_until([&] { return IsRXEmpty(port) == 0; }, 5s));
    EXPECT_EQ(port->read_char(port), 4);
    close(port);
}

// The transmitter sends only from the port's interrupt: with IRQ 4 masked at the controller
// nothing goes out, the buffer takes 1050 bytes, then says full, and once the transmitter has
// taken nothing for KIT_TX_TIMEOUT_MS, time-out. Unmasked, all of it goes out in order.
TEST_F(Kit, TransmitBufferHolds1050BytesFullThenTimeOutWhileTheInterruptIsHeldOff)
{
    PORT* port = open();
    ASSERT_EQ(port->status, KIT_OK);
    const uint8_t mask = inp(kPicMask);
    outp(kPicMask, mask | kIrq4);
    const std::vector<uint8_t> sent = pattern_bytes(_DefaultTXBufferSize);
    for (uint8_t b : sent)
        ASSERT_EQ(port->write_char(port, b), KIT_OK);
    EXPECT_EQ(port->write_char(port, 0xEE), KIT_TX_FULL);
    EXPECT_TRUE(peer.drain(100ms).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(KIT_TX_TIMEOUT_MS + 100));
    EXPECT_EQ(port->write_char(port, 0xEE), KIT_TX_TIMEOUT);

    outp(kPicMask, mask);
    EXPECT_EQ(peer.receive(sent.size(), 5s), sent);
    EXPECT_EQ(port->write_char(port, 0x42), KIT_OK);
    EXPECT_EQ(peer.receive(1, 5s), std::vector<uint8_t>{0x42});
    EXPECT_TRUE(peer.drain(100ms).empty());
    close(port);
}

TEST_F(Kit, CloseLetsWhatIsQueuedGoOutThenEveryCallFails)
{
    PORT* port = open(115200);
    ASSERT_EQ(port->status, KIT_OK);
    const std::vector<uint8_t> sent = pattern_bytes(_DefaultTXBufferSize);
    for (uint8_t b : sent)
        ASSERT_EQ(write_waiting(port, b), KIT_OK);
    EXPECT_EQ(close(port), KIT_OK);
    EXPECT_EQ(peer.receive(sent.size(), 5s), sent);
    expect_every_call_fails(port, "closed");
}

// On a real device the kit changes DTR and RTS only where they are not as it wants them, and
// its close puts back the modem control it found, which the device's own restore leaves alone:
// a bench that wires DTR or RTS to a reset pin sees no pulse.
TEST_F(Kit, ModemLinesChangeOnlyWhenTheKitWritesThem)
{
    using linetest::RecordingDevice;
    struct Case {
        ModemLines at_open;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{true, true}, {"open", "line 9600 8E1", "close, 0 bytes unsent"}},
        {{false, false}, {"open", "line 9600 8E1", "modem DTR=1 RTS=1", "modem DTR=0 RTS=0", "close, 0 bytes unsent"}},
    };
    com1_use_device_maker(RecordingDevice::make);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_open.dtr ? "raised at open" : "down at open");
        RecordingDevice::forget_calls();
        linetest::DeviceScript script;
        script.lines_at_open = c.at_open;
        RecordingDevice::script_next(script);
        PORT* port = open();
        ASSERT_EQ(port->status, KIT_OK);
        EXPECT_EQ(write_waiting(port, 0x42), KIT_OK);
        EXPECT_EQ(peer.receive(1, 5s), std::vector<uint8_t>{0x42});
        EXPECT_EQ(close(port), KIT_OK);
        EXPECT_EQ(RecordingDevice::calls(), c.expected);
    }
    com1_use_device_maker(nullptr);
}

}  // namespace
