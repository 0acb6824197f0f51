// The 8259 model: edge-triggered requests, mask, fully nested priority, end of interrupt.
#include <gtest/gtest.h>

#include <vector>

#include "pic8259.h"

namespace {

TEST(Pic8259, RisingEdgeLatchesARequestThatTheMaskHoldsBack)
{
    Pic8259 pic;
    pic.write(0x21, 0xFF);
    pic.set_line(4, true);
    EXPECT_EQ(pic.pending(), -1);
    EXPECT_EQ(pic.read(0x20), 0x10);  // IRR
    pic.write(0x21, 0xEF);
    EXPECT_EQ(pic.pending(), 4);
    EXPECT_EQ(pic.acknowledge(4), 0x0C);
    EXPECT_EQ(pic.irr, 0);
    // A line that stays high raises no second request.
    pic.write(0x20, 0x20);
    EXPECT_EQ(pic.pending(), -1);
    pic.set_line(4, false);
    pic.set_line(4, true);
    EXPECT_EQ(pic.pending(), 4);
}

TEST(Pic8259, HigherPriorityInterruptsLowerNotTheOtherWay)
{
    Pic8259 pic;
    pic.write(0x21, 0x00);
    pic.pulse(4);
    pic.acknowledge(pic.pending());
    pic.pulse(4);
    EXPECT_EQ(pic.pending(), -1) << "same level while in service";
    pic.pulse(0);
    EXPECT_EQ(pic.pending(), 0);
    pic.acknowledge(0);
    pic.write(0x20, 0x0B);  // OCW3: read ISR
    EXPECT_EQ(pic.read(0x20), 0x11);
    pic.write(0x20, 0x20);  // ends IRQ 0, the highest in service
    EXPECT_EQ(pic.read(0x20), 0x10);
    EXPECT_EQ(pic.pending(), -1);
    pic.write(0x20, 0x64);  // specific end of IRQ 4
    EXPECT_EQ(pic.read(0x20), 0x00);
    EXPECT_EQ(pic.pending(), 4);
}

// ICW1 says which words follow: ICW3 only for cascaded controllers (single-mode bit clear), ICW4
// only when its bit is set; the next write to the data port is the mask again.
TEST(Pic8259, InitialisationTakesTheWordsThatIcw1AnnouncesThenTheMask)
{
    struct Case {
        uint8_t icw1;
        std::vector<uint8_t> words;  // ICW2 and what follows it before the mask
    };
    const Case cases[] = {
        {0x11, {0x50, 0x04, 0x01}},  // cascaded, ICW4: the PC BIOS's sequence
        {0x13, {0x50, 0x01}},        // single, ICW4
        {0x12, {0x50}},              // single, no ICW4
        {0x10, {0x50, 0x04}},        // cascaded, no ICW4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.icw1));
        Pic8259 pic;
        pic.write(0x20, c.icw1);
        for (uint8_t w : c.words)
            pic.write(0x21, w);
        pic.write(0x21, 0xFE);  // the mask
        EXPECT_EQ(pic.read(0x21), 0xFE);
        pic.pulse(0);
        ASSERT_EQ(pic.pending(), 0);
        EXPECT_EQ(pic.acknowledge(0), 0x50);
    }
}

}  // namespace
