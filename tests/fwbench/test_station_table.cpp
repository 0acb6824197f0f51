// A station's row and plain line show names, notes, messages and values from outside without
// a control character that would move the terminal's cursor or clear its screen.
#include <gtest/gtest.h>

#include <string>

#include "fwbench/station_table.h"

namespace {

using namespace fwbench;

TEST(StationTable, TextFromOutsideCannotMoveTheCursor)
{
    SlotView slot;
    slot.name = "bay\x1b[2J1";
    slot.phase = "writing";
    slot.unit = 7;
    slot.serial = "00\r11";
    slot.note = "device\x07 gone";
    slot.last = Outcome::failed;
    slot.last_code = 29;
    slot.last_message = "Erase\terror [C:\\\x1b]0;x\x07IMAGE.BIN]";
    slot.last_serial = "12\n34";
    for (const std::string& line : {slot_row(slot, 12, 200, false), verdict_line(slot)}) {
        SCOPED_TRACE(line);
        for (const char c : line)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << static_cast<int>(c);
        EXPECT_NE(line.find("bay?[2J1"), std::string::npos);
        EXPECT_NE(line.find("Erase error [C:\\?]0;x?IMAGE.BIN]"), std::string::npos);
    }
    EXPECT_NE(slot_row(slot, 12, 200, false).find("#00?11"), std::string::npos);
    EXPECT_NE(verdict_line(slot).find("serial 12?34"), std::string::npos);
}

}  // namespace
