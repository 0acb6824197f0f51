// The line on a real serial device, without hardware: a recording double at the binding's
// boundary sees every settings and modem-line call (a pseudo-terminal refuses the modem
// requests) and plays an adapter's modem lines, rates and unsent bytes; a pseudo-terminal that
// goes away and comes back under the same name plays an adapter pulled out and plugged in.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostserial/recording_device.h"
#include "line/host_termios.h"
#include "line/line_open.h"
#include "line/rsintv_uart.h"
#include "platform/wiring.h"
#include "support/files.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fwtest::PtyPeer;
using fwtest::TempDir;
using fwtest::wait_until;
using linetest::DeviceScript;
using linetest::HostLine;
using linetest::RecordingDevice;
using Calls = std::vector<std::string>;

// The line's trace file (FWRITER_TRACE), in a folder of its own.
struct TraceFile {
    TempDir dir;
    std::string path = dir.write("trace", "");
    std::string read() const { return fwtest::read_file(path); }
};

std::string joined(const Calls& calls)
{
    std::string text;
    for (const std::string& c : calls)
        text += c + "; ";
    return text;
}

class RealDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        BAUDRATE = 9600;
        PARITY = 0;
        STOPBIT = 1;
        BITLENGTH = 3;
        setenv("FWRITER_TRACE", trace.path.c_str(), 1);
        RecordingDevice::forget_calls();
        com1_use_device_maker(RecordingDevice::make);
    }
    void TearDown() override
    {
        com1_use_device_maker(nullptr);
        unsetenv("FWRITER_TRACE");
    }
    // One frame out, so that the line has been used.
    void send_frame()
    {
        const std::vector<uint8_t> frame = {0x86, 0x01, 0x02};
        for (uint8_t b : frame)
            sndstart(b);
        txflash();
        EXPECT_EQ(peer.receive(frame.size(), 5s), frame);
    }

    PtyPeer peer{PtyPeer::com1};
    TraceFile trace;
};

// DTR and RTS change only when the program writes the modem control register: the open finds
// them as the kernel left them and raises only what is down, the close drops them once, and
// putting the settings back does not raise them again (a bench may wire them to a reset pin).
TEST_F(RealDevice, ModemLinesChangeOnlyWhenTheProgramWritesThem)
{
    struct Case {
        ModemLines at_open;
        Calls expected;
    };
    const Case cases[] = {
        {{true, true}, {"open", "line 9600 8N1", "modem DTR=0 RTS=0", "close, 0 bytes unsent"}},
        {{false, false}, {"open", "line 9600 8N1", "modem DTR=1 RTS=1", "modem DTR=0 RTS=0", "close, 0 bytes unsent"}},
        {{true, false}, {"open", "line 9600 8N1", "modem DTR=1 RTS=1", "modem DTR=0 RTS=0", "close, 0 bytes unsent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DTR=") + (c.at_open.dtr ? "1" : "0") + " RTS=" + (c.at_open.rts ? "1" : "0"));
        ASSERT_TRUE(linetest::set_host_cooked(peer.slave_fd(), 4800));
        HostLine before;
        ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &before));
        RecordingDevice::forget_calls();
        DeviceScript script;
        script.lines_at_open = c.at_open;
        RecordingDevice::script_next(script);
        linetest::open_line();
        send_frame();
        linetest::close_line();
        EXPECT_EQ(RecordingDevice::calls(), c.expected) << joined(RecordingDevice::calls());
        HostLine after;
        ASSERT_TRUE(linetest::read_host_line(peer.slave_fd(), &after));
        EXPECT_EQ(after, before) << "the settings found at open are put back";
    }
}

// Not every adapter offers every rate: the rate it runs is read back, and a gap over 2 % is
// noted in the trace.
TEST_F(RealDevice, RateTheDeviceRunsIsReadBackAndAGapNoted)
{
    struct Case {
        int32_t baudrate;  // 115200 / divisor is asked
        const char* note;  // nullptr: none
    };
    const Case cases[] = {
        {9600, nullptr},
        {12480, "the device runs at 14400 bit/s for the 12800 asked (12.5 % off)"},
        {15600, nullptr},  // 16384 for 16457: 0.4 % off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baudrate);
        DeviceScript script;
        script.offered_rates = {9600, 14400, 16384, 19200, 38400, 57600, 115200};
        RecordingDevice::script_next(script);
        BAUDRATE = c.baudrate;
        linetest::open_line();
        send_frame();
        linetest::close_line();
        const std::string text = trace.read();
        if (c.note)
            EXPECT_NE(text.find(c.note), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("the device runs at"), std::string::npos) << text;
    }
}

// What the device still holds at the close goes out before its settings are put back, within a
// bound: a device that never sends it does not hold the program.
TEST_F(RealDevice, BytesStillInTheDeviceGoOutBeforeTheSettingsArePutBack)
{
    struct Case {
        bool drains;
        const char* close_call;
    };
    const Case cases[] = {{true, "close, 0 bytes unsent"}, {false, "close, 50 bytes unsent"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drains ? "draining" : "stuck");
        RecordingDevice::forget_calls();
        DeviceScript script;
        script.pending_at_close = 50;  // 50 ms of sending for the double
        script.pending_drains = c.drains;
        RecordingDevice::script_next(script);
        linetest::open_line();
        send_frame();
        const auto start = std::chrono::steady_clock::now();
        linetest::close_line();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        const Calls calls = RecordingDevice::calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.close_call) << joined(calls);
    }
}

// An adapter pulled out and plugged in again, played by a pseudo-terminal whose name is a
// symbolic link: the loss is noted with the time, what is sent meanwhile is dropped, and once
// the name leads to a device again it is opened with the line as the program set it.
TEST(DeviceLoss, GoneDeviceIsNotedAndTheSameNameOpenedAgainWithTheSettings)
{
    BAUDRATE = 19200;
    PARITY = 0;
    STOPBIT = 1;
    BITLENGTH = 3;
    TraceFile trace;
    const std::string link = trace.dir.file("com1");
    PtyPeer first;
    PtyPeer second;  // made now, so that it does not take the number of the first
    ASSERT_EQ(symlink(first.path().c_str(), link.c_str()), 0);
    setenv("FWRITER_COM1", link.c_str(), 1);
    setenv("FWRITER_TRACE", trace.path.c_str(), 1);
    linetest::open_line();
    sndstart(0x11);
    txflash();
    EXPECT_EQ(first.receive(1, 5s), std::vector<uint8_t>{0x11});

    first.hang_up();
    ASSERT_TRUE(wait_until([&] { return trace.read().find("the device is gone") != std::string::npos; }, 5s))
        << trace.read();
    for (uint8_t b : {0x21, 0x22, 0x23}) {
        sndstart(b);
        txflash();
    }
    // Plugged in again: the name leads to a device.
    const std::string moved = link + ".new";
    ASSERT_EQ(symlink(second.path().c_str(), moved.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return trace.read().find("the device is back") != std::string::npos; }, 5s))
        << trace.read();
    HostLine line;
    ASSERT_TRUE(linetest::read_host_line(second.slave_fd(), &line));
    EXPECT_EQ(line.out_rate, 19200u);
    EXPECT_FALSE(line.canonical);
    const std::vector<uint8_t> frame = {0x86, 0x31, 0x32};
    for (uint8_t b : frame)
        sndstart(b);
    txflash();
    EXPECT_EQ(second.receive(frame.size(), 5s), frame) << "the dropped bytes came after all, or the frame did not";
    linetest::close_line();
    unsetenv("FWRITER_TRACE");

    const std::string text = trace.read();
    EXPECT_NE(text.find("3 bytes sent meanwhile were dropped"), std::string::npos) << text;
}

// A pseudo-terminal named directly never comes back: the kernel gives its number to the next
// pair opened, by whichever program, and that one is not taken for it.
TEST(DeviceLoss, LostPseudoTerminalIsNotTakenBackUnderItsNumber)
{
    TraceFile trace;
    auto first = std::make_unique<PtyPeer>(PtyPeer::com1);
    const std::string name = first->path();
    setenv("FWRITER_TRACE", trace.path.c_str(), 1);
    linetest::open_line();
    first->hang_up();
    ASSERT_TRUE(wait_until([&] { return trace.read().find("the device is gone") != std::string::npos; }, 5s))
        << trace.read();
    first.reset();
    PtyPeer stranger;                    // most likely under the freed number
    std::this_thread::sleep_for(400ms);  // several looks for the device
    if (stranger.path() == name) {
        EXPECT_EQ(trace.read().find("the device is back"), std::string::npos) << trace.read();
    }
    linetest::close_line();
    unsetenv("FWRITER_TRACE");
}

}  // namespace
