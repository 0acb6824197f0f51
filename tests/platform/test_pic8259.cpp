// The 8259 model: edge-triggered requests, mask, fully nested priority, end of interrupt.
#include <gtest/gtest.h>

#include "platform/pic8259.h"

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

TEST(Pic8259, InitialisationSetsTheVectorBase)
{
    Pic8259 pic;
    pic.write(0x20, 0x11);  // ICW1
    pic.write(0x21, 0x50);  // ICW2
    pic.write(0x21, 0x04);  // ICW3
    pic.write(0x21, 0x01);  // ICW4
    pic.write(0x21, 0xFE);  // the mask again
    EXPECT_EQ(pic.read(0x21), 0xFE);
    pic.pulse(0);
    EXPECT_EQ(pic.acknowledge(pic.pending()), 0x50);
}

}  // namespace
