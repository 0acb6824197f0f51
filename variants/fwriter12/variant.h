#pragma once
// Build settings of the deliverable fwriter12 (variants/variant_kinds.h says what each one means).
#include "variants/variant_kinds.h"

inline constexpr Variant VARIANT{
    .NAME = "fwriter12",
    .LINE_DRIVER = LineDriver::own_uart,
    .WORDING = Wording::current,
    .MENU_TITLE = "MENU Version 1.2 1997/Oct/2\n",
    .MENU_LINES = MenuLines::current,
    .STATUS_COLOUR = 128,
    .IGNORE_SIGINT = true,
    .MAX_BAUD = 115200,
    .MAX_ADDR = 0x1FFFFF,
    .BITLENGTH_CODED = true,
    .WMODE_TRIPLE = false,
    .BELL = true,
    .FCMP_FRAME = true,
    .BLOCK_PROGRESS = false,
};
