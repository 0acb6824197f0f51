// The 8250 model register by register, against a backend that records what reaches the host.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uart8250.h"

namespace {

bool irq_level = false;
void record_irq(bool level)
{
    irq_level = level;
}

class RecordingBackend : public SerialBackend {
public:
    void set_line(const LineSettings& line) override { lines.push_back(line.describe()); }
    std::optional<ModemLines> modem_lines() override { return device_modem; }
    void set_modem(ModemLines wanted) override { modems.push_back(wanted); }
    bool write(uint8_t byte) override
    {
        sent.push_back(byte);
        return sent.size() % capacity != 0;
    }
    Time transmitter_free_at() override { return std::chrono::steady_clock::now(); }
    bool transmitter_can_take() override { return can_take; }
    void call_when_free() override { ++free_calls_wanted; }
    void receiver_free() override { ++freed; }

    std::optional<ModemLines> device_modem;
    std::vector<std::string> lines;
    std::vector<ModemLines> modems;
    std::vector<uint8_t> sent;
    size_t capacity = 1000000;
    bool can_take = false;
    int free_calls_wanted = 0;
    int freed = 0;
};

enum : uint16_t { kData = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

class Uart : public ::testing::Test {
protected:
    Uart() : uart(record_irq)
    {
        irq_level = false;
        uart.attach(&host);
    }
    void program(uint16_t divisor, uint8_t lcr)
    {
        uart.write(kLcr, 0x80);
        uart.write(kData, divisor & 0xFF);
        uart.write(kIer, divisor >> 8);
        uart.write(kLcr, lcr);
    }
    RecordingBackend host;
    Uart8250 uart;
};

TEST_F(Uart, DivisorLatchSharesTheFirstTwoRegisters)
{
    uart.write(kIer, 0x05);
    program(0x0600, 0x03);
    EXPECT_EQ(uart.read(kIer), 0x05);
    uart.write(kLcr, 0x83);
    EXPECT_EQ(uart.read(kData), 0x00);
    EXPECT_EQ(uart.read(kIer), 0x06);
    uart.write(kLcr, 0x03);
    EXPECT_EQ(uart.line_settings().bits_per_second(), 75u);
}

TEST_F(Uart, LineSettingsReachTheHostOnlyWithTheLatchClosed)
{
    const struct {
        uint16_t divisor;
        uint8_t lcr;
        const char* text;
    } cases[] = {
        {12, 0x1B, "9600 8E1"}, {9, 0x06, "12800 7N2"},  {1536, 0x04, "75 5N1.5"},
        {7, 0x0B, "16457 8O1"}, {1, 0x3B, "115200 8S1"}, {2, 0x2A, "57600 7M1"},
    };
    for (const auto& c : cases) {
        host.lines.clear();
        program(c.divisor, c.lcr);
        ASSERT_EQ(host.lines.size(), 1u) << c.text;
        EXPECT_EQ(host.lines[0], c.text);
    }
    // The same value again is no change.
    host.lines.clear();
    uart.write(kLcr, 0x2A);
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(Uart, ModemControlDrivesDtrAndRtsAndOut2GatesTheInterrupt)
{
    host.modems.clear();
    uart.write(kMcr, 0x03);
    uart.write(kMcr, 0x0B);  // OUT2 alone changes nothing on the connector
    uart.write(kMcr, 0x00);
    ASSERT_EQ(host.modems.size(), 2u);
    EXPECT_EQ(host.modems[0], (ModemLines{true, true}));
    EXPECT_EQ(host.modems[1], (ModemLines{false, false}));

    uart.write(kIer, 0x01);
    ASSERT_TRUE(uart.can_receive());
    uart.receive(0x41);
    EXPECT_FALSE(irq_level) << "no OUT2: the request does not reach the controller";
    EXPECT_EQ(uart.read(kIir), 0x04);
    uart.write(kMcr, 0x08);
    EXPECT_TRUE(irq_level);
    EXPECT_EQ(uart.read(kData), 0x41);
    EXPECT_FALSE(irq_level);
    EXPECT_EQ(uart.read(kIir), 0x01);
    EXPECT_EQ(host.freed, 1);
}

TEST_F(Uart, ReceiveBufferHoldsOneByteUntilRead)
{
    ASSERT_TRUE(uart.can_receive());
    uart.receive(1);
    EXPECT_FALSE(uart.can_receive());
    EXPECT_EQ(uart.read(kLsr) & 0x01, 0x01);
    EXPECT_EQ(uart.read(kData), 1);
    EXPECT_EQ(uart.read(kLsr) & 0x01, 0x00);
    EXPECT_TRUE(uart.can_receive());
    uart.receive(2);
    uart.receive(3);  // over a byte nobody read: overrun
    EXPECT_EQ(uart.read(kLsr) & 0x03, 0x03);
    EXPECT_EQ(uart.read(kData), 3);
}

TEST_F(Uart, TransmitterWaitsWhileTheHostQueueIsFull)
{
    host.capacity = 3;
    uart.write(kData, 'a');
    uart.write(kData, 'b');
    EXPECT_EQ(uart.read(kLsr) & 0x60, 0x60);
    uart.write(kData, 'c');  // fills the host queue
    EXPECT_EQ(uart.read(kLsr) & 0x20, 0x00);
    uart.write(kData, 'd');  // lost: the holding register is full
    uart.transmitter_free();
    EXPECT_EQ(uart.read(kLsr) & 0x20, 0x20);
    uart.write(kData, 'e');
    EXPECT_EQ(std::string(host.sent.begin(), host.sent.end()), "abce");
}

TEST_F(Uart, TransmitEmptyInterruptIsClearedByReadingTheIdentification)
{
    uart.write(kMcr, 0x08);
    uart.write(kIer, 0x02);
    EXPECT_TRUE(irq_level) << "enabling it with the holding register empty raises it";
    EXPECT_EQ(uart.read(kIir), 0x02);
    EXPECT_FALSE(irq_level);
    EXPECT_EQ(uart.read(kIir), 0x01);
    uart.write(kData, 'x');
    EXPECT_TRUE(irq_level);
    // Received data comes first.
    uart.write(kIer, 0x03);
    uart.receive(0x55);
    EXPECT_EQ(uart.read(kIir), 0x04);
    uart.read(kData);
    EXPECT_EQ(uart.read(kIir), 0x02);
}

TEST_F(Uart, LoopbackReturnsWhatIsSentAndMirrorsTheModemLines)
{
    uart.write(kMcr, 0x10 | 0x03);
    uart.write(kData, 0x99);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(uart.read(kLsr) & 0x01, 0x01);
    EXPECT_EQ(uart.read(kData), 0x99);
    EXPECT_EQ(uart.read(kMsr) & 0xF0, 0x30);
    uart.write(kScr, 0x5A);
    EXPECT_EQ(uart.read(kScr), 0x5A);
}

// The back end's calls that may wait for a device (ioctls, trace lines, wakes) come after the
// UART has let its register lock go: in each of them another thread reaches the registers.
class LockProbingBackend : public SerialBackend {
public:
    explicit LockProbingBackend(Uart8250& uart) : uart_(uart) {}
    void set_line(const LineSettings&) override { probe("set_line"); }
    std::optional<ModemLines> modem_lines() override
    {
        probe("modem_lines");
        return ModemLines{};
    }
    void set_modem(ModemLines) override { probe("set_modem"); }
    bool write(uint8_t) override { return false; }  // the transmitter is busy after every byte
    Time transmitter_free_at() override { return std::chrono::steady_clock::now(); }
    bool transmitter_can_take() override { return false; }
    void call_when_free() override { probe("call_when_free"); }
    void receiver_free() override { probe("receiver_free"); }
    void sender_pauses() override { probe("sender_pauses"); }

    std::vector<std::string> reached;  // calls in which another thread reached the registers
    std::vector<std::string> held;     // ... and those in which it waited for the lock

private:
    void probe(const char* call)
    {
        // Kept until the test ends: a probe that waits for the lock finishes once the call returns.
        probes_.push_back(std::async(std::launch::async, [this] { return uart_.can_receive(); }));
        const bool got_there = probes_.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        (got_there ? reached : held).push_back(call);
    }
    Uart8250& uart_;
    std::vector<std::future<bool>> probes_;
};

TEST(UartLocks, CallsThatMayWaitForTheDeviceComeWithoutTheRegisterLock)
{
    Uart8250 uart(record_irq);
    LockProbingBackend host(uart);
    uart.attach(&host);       // modem_lines
    uart.write(kLcr, 0x03);   // set_line
    uart.write(kMcr, 0x03);   // set_modem
    uart.write(kIer, 0x02);   // the transmit-empty interrupt ...
    uart.write(kData, 0x55);  // ... waits for the busy transmitter: call_when_free
    uart.read(kLsr);          // a busy transmitter: sender_pauses before the wait
    uart.receive(0x41);
    uart.read(kData);  // receiver_free
    uart.attach(nullptr);
    EXPECT_EQ(host.held, std::vector<std::string>{});
    EXPECT_EQ(host.reached, (std::vector<std::string>{"modem_lines", "set_line", "set_modem", "call_when_free",
                                                      "sender_pauses", "receiver_free"}));
}

// A back end whose set_line waits for the test to let it go; it logs its calls in order.
class GatedBackend : public SerialBackend {
public:
    void set_line(const LineSettings& line) override
    {
        log("line " + line.describe());
        std::unique_lock lk(mu_);
        in_set_line_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return opened_; });
        log_.push_back("line taken");
    }
    std::optional<ModemLines> modem_lines() override { return std::nullopt; }
    void set_modem(ModemLines) override { log("modem"); }
    bool write(uint8_t byte) override
    {
        log("byte " + std::to_string(byte));
        return true;
    }
    Time transmitter_free_at() override { return std::chrono::steady_clock::now(); }
    bool transmitter_can_take() override { return true; }
    void call_when_free() override {}
    void receiver_free() override {}

    void wait_in_set_line()
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return in_set_line_; });
    }
    void open_gate()
    {
        std::lock_guard lk(mu_);
        opened_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> calls()
    {
        std::lock_guard lk(mu_);
        return log_;
    }

private:
    void log(const std::string& call)
    {
        std::lock_guard lk(mu_);
        log_.push_back(call);
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool in_set_line_ = false;
    bool opened_ = false;
    std::vector<std::string> log_;
};

// While one thread's settings change is with the back end, a byte another thread writes waits for
// it: the back end takes the byte at the new settings.
TEST(UartLocks, ByteWrittenDuringASettingsChangeFollowsIt)
{
    Uart8250 uart(record_irq);
    GatedBackend host;
    uart.attach(&host);
    std::thread settings([&] { uart.write(kLcr, 0x1B); });
    host.wait_in_set_line();
    std::thread sender([&] { uart.write(kData, 0x55); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for the byte to overtake, if it could
    host.open_gate();
    settings.join();
    sender.join();
    uart.attach(nullptr);
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"line 9600 8E1", "line taken", "byte 85"}));
}

}  // namespace
