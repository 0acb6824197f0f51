#pragma once
// Build settings of the deliverable fwriterk (variants/variant_kinds.h says what each one means).
#include "variants/variant_kinds.h"

inline constexpr Variant VARIANT{
    .NAME = "fwriterk",
    .LINE_DRIVER = LineDriver::comm_kit,
    .WORDING = Wording::older_tu,
    .MENU_TITLE = "MENU\n",
    .MENU_LINES = MenuLines::older,
    .STATUS_COLOUR = 2,
    .IGNORE_SIGINT = false,
    .MAX_BAUD = 51200,
    .MAX_ADDR = 0xFFFFF,
    .BITLENGTH_CODED = false,
    .WMODE_TRIPLE = true,
    .BELL = false,
    .FCMP_FRAME = false,
    .BLOCK_PROGRESS = true,
};
