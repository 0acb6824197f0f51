#pragma once
// Build settings of the deliverable hhwriter (variants/variant_kinds.h says what each one means).
#include "variants/variant_kinds.h"

inline constexpr Variant VARIANT{
    .NAME = "hhwriter",
    .LINE_DRIVER = LineDriver::own_uart,
    .WORDING = Wording::older_hh,
    .MENU_TITLE = "MENU\n",
    .MENU_LINES = MenuLines::older,
    .STATUS_COLOUR = 128,
    .IGNORE_SIGINT = true,
    .MAX_BAUD = 51200,
    .MAX_ADDR = 0xFFFFF,
    .BITLENGTH_CODED = true,
    .WMODE_TRIPLE = false,
    .BELL = true,
    .FCMP_FRAME = false,
    .BLOCK_PROGRESS = false,
};
