// The UART driver against the machine's 8250, 8259 and vector table, register by register.
#include <gtest/gtest.h>

#include "line/line_open.h"
#include "line/rsintv_uart.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "support/pty_peer.h"
#include "support/wait.h"

namespace {

using fwtest::PtyPeer;
using namespace rsintv;  // the driver's rings and what its open found

// 0x3F9 appears twice because bit 7 of the line control register picks what the port reaches: the
// divisor's high byte when set, the interrupt enable register when clear.
constexpr uint16_t kDll = 0x3F8, kDlm = 0x3F9, kIer = 0x3F9, kLcr = 0x3FB, kMcr = 0x3FC;

// Never needs to run; only its address is compared, to tell a restored vector from a cleared one.
void sentinel_handler() {}

struct LineSetting {
    int16_t parity;
    float stopbit;
    int16_t bitlength;
    uint8_t lcr;
};

// Fills the globals that describe the line, so it must run before open_line; the values stay set
// after the test.
void use_settings(int32_t bps, int16_t parity, float stopbit, int16_t bitlength)
{
    BAUDRATE = bps;
    PARITY = parity;
    STOPBIT = stopbit;
    BITLENGTH = bitlength;
}

TEST(UartDriver, DivisorIsTruncatedAndLeavesTheLatchSelected)
{
    struct Case {
        uint32_t bps;
        uint8_t low, high;
    };
    const Case cases[] = {
        {12480, 9, 0}, {15600, 7, 0},  {41600, 2, 0}, {51200, 2, 0},     {75, 0x00, 0x06},
        {9600, 12, 0}, {115200, 1, 0}, {57600, 2, 0}, {300, 0x80, 0x01},
    };
    // 115200 / 41600 is 2.77 and must give 2, where rounding would give 3; 75 bps gives 1536,
    // which is 0x0600 and needs the high byte.
    for (const Case& c : cases) {
        pc_v_baudrate(c.bps);
        EXPECT_EQ(inp(kLcr), 0x80) << c.bps;
        EXPECT_EQ(inp(kDll), c.low) << c.bps;
        EXPECT_EQ(inp(kDlm), c.high) << c.bps;
    }
    // Clears bit 7 again, so that later accesses to 0x3F8 and 0x3F9 miss the divisor.
    outp(kLcr, 0x03);
}

TEST(UartDriver, LineControlValueForEachSetting)
{
    PtyPeer peer{PtyPeer::com1};
    // Length fills bits 0-1, stop bits less one go to bit 2, parity starts at bit 3: {3, 2.0, 2}
    // is 0x18 + 0x04 + 0x02 = 0x1E.
    const LineSetting cases[] = {
        {0, 1.0f, 3, 0x03}, {1, 1.0f, 3, 0x0B}, {3, 1.0f, 3, 0x1B}, {0, 2.0f, 3, 0x07},
        {0, 1.5f, 3, 0x03},  // 1.5 truncates to one stop bit
        {3, 2.0f, 2, 0x1E}, {1, 1.0f, 0, 0x08}, {0, 2.0f, 0, 0x04}, {3, 1.5f, 1, 0x19},
    };
    for (const LineSetting& c : cases) {
        use_settings(9600, c.parity, c.stopbit, c.bitlength);
        linetest::open_line();
        EXPECT_EQ(inp(kLcr), c.lcr) << "parity " << c.parity << " stop " << c.stopbit << " length " << c.bitlength;
        outp(kLcr, c.lcr | 0x80);
        EXPECT_EQ(inp(kDll), 12);
        // The latch must be deselected before closing, or a write to 0x3F9 would change the
        // divisor and leave interrupts enabled.
        outp(kLcr, c.lcr);
        linetest::close_line();
    }
}

TEST(UartDriver, OpenSetsModemControlRingsAndInterruptEnableStopClearsThem)
{
    PtyPeer peer{PtyPeer::com1};
    use_settings(9600, 3, 1, 3);
    outp(kMcr, 0x04);  // OUT1 set by someone before: kept
    linetest::open_line();
    // 0x0B (DTR, RTS and OUT2) joined to the 0x04 already there.
    EXPECT_EQ(inp(kMcr), 0x0F);
    EXPECT_EQ(inp(kIer), 0x01);
    EXPECT_EQ(size.load(), 100);
    EXPECT_EQ(txbsiz.load(), 520);
    EXPECT_EQ(ptr.load(), 0);
    EXPECT_EQ(tail.load(), 0);
    linetest::close_line();
    EXPECT_EQ(inp(kMcr), 0x00);
    EXPECT_EQ(inp(kIer), 0x00);
}

TEST(UartDriver, MaskRegisterSavedAndRestored)
{
    PtyPeer peer{PtyPeer::com1};
    use_settings(9600, 0, 1, 3);
    // Opening clears bit 4 alone, the mask of IRQ 4: 0xB8 becomes 0xA8. With 0x00 the bit is
    // already clear, so closing must write back the saved value and not just set the bit.
    for (uint8_t found : {uint8_t{0xB8}, uint8_t{0xFA}, uint8_t{0x00}}) {
        outp(0x21, found);
        linetest::open_line();
        EXPECT_EQ(OrgImr, found);
        EXPECT_EQ(inp(0x21), found & ~0x10);
        linetest::close_line();
        EXPECT_EQ(inp(0x21), found);
    }
    outp(0x21, 0xB8);
}

TEST(UartDriver, VectorsPutBackByStopAndTimerStop)
{
    PtyPeer peer{PtyPeer::com1};
    use_settings(9600, 0, 1, 3);
    // Read before timer_start replaces the vector.
    const isr_t bios_timer = getvect(0x08);
    setvect(0x0C, sentinel_handler);
    linetest::open_line();
    EXPECT_EQ(getvect(0x0C), rsint);
    EXPECT_EQ(oldrsint.load(), sentinel_handler);
    linetest::close_line();
    EXPECT_EQ(getvect(0x0C), sentinel_handler);

    timer_start();
    EXPECT_EQ(getvect(0x08), new_08);
    timer_stop();
    EXPECT_EQ(getvect(0x08), bios_timer);
    // A stop with the timer already stopped changes nothing.
    timer_stop();
    EXPECT_EQ(getvect(0x08), bios_timer);
    setvect(0x0C, nullptr);
}

TEST(UartDriver, TransmitRingHoldsLengthMinusOne)
{
    // No line open: the ring alone.
    txbsiz = 520;
    t_ptr = 0;
    t_tail = 0;
    int queued = 0;
    for (int i = 0; i < 600; ++i)
        queued += sndstart(static_cast<uint8_t>(i));
    // One slot stays free, since equal indices mean an empty ring; the sum counts the accepted
    // bytes, and the other 81 calls add 0.
    EXPECT_EQ(queued, 519);
    EXPECT_EQ(sndstart(0), 0);
    EXPECT_EQ(t_tail.load(), 519);
    t_ptr = 0;
    t_tail = 0;
}

TEST(UartDriver, ReceiveOnEmptyRingGivesZeroAndChangesNothing)
{
    // Equal indices other than 0 show that emptiness depends on their equality, not on their
    // position.
    size = 100;
    ptr = 42;
    tail = 42;
    EXPECT_EQ(rxcheck(), 0);
    EXPECT_EQ(rxreceive(), 0);
    EXPECT_EQ(ptr.load(), 42);
    ptr = 0;
    tail = 0;
}

}  // namespace
