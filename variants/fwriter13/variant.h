#pragma once
// Build settings of the deliverable fwriter13 (variants/variant_kinds.h says what each one means).
#include "variants/variant_kinds.h"

inline constexpr Variant VARIANT{
    .NAME = "fwriter13",
    .LINE_DRIVER = LineDriver::own_uart,
    .WORDING = Wording::current,
    .MENU_TITLE = "MENU Version 1.3 1998/Feb/10\n",
    .MENU_LINES = MenuLines::current,
    .STATUS_COLOUR = 15,
    .IGNORE_SIGINT = true,
    .MAX_BAUD = 115200,
    .MAX_ADDR = 0x1FFFFF,
    .BITLENGTH_CODED = true,
    .WMODE_TRIPLE = false,
    .BELL = true,
    .FCMP_FRAME = true,
    .BLOCK_PROGRESS = false,
};
