#pragma once
// Build settings of the deliverable fwriter12. Every setting is read at the one place that behaves differently.
#include "variants/variant_kinds.h"

inline constexpr const char* VARIANT_NAME = "fwriter12";
inline constexpr SerialBackEnd VARIANT_SERIAL = SerialBackEnd::own_uart;
inline constexpr Wording VARIANT_WORDING = Wording::current;
inline constexpr const char* VARIANT_MENU_TITLE = "MENU Version 1.2 1997/Oct/2\n";
inline constexpr MenuLines VARIANT_MENU_LINES = MenuLines::current;
inline constexpr int VARIANT_STATUS_COLOUR = 128;
inline constexpr bool VARIANT_IGNORE_SIGINT = true;
inline constexpr long VARIANT_MAX_BAUD = 115200;
inline constexpr long VARIANT_MAX_ADDR = 0x1FFFFF;
inline constexpr bool VARIANT_BITLENGTH_CODED = true;
inline constexpr bool VARIANT_WMODE_TRIPLE = false;
inline constexpr bool VARIANT_BELL = true;
inline constexpr bool VARIANT_FCMP_FRAME = true;
inline constexpr bool VARIANT_BLOCK_PROGRESS = false;
