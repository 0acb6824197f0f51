#pragma once
// Build settings of the deliverable fwriterk. Every setting is read at the one place that behaves differently.
#include "variants/variant_kinds.h"

inline constexpr const char* VARIANT_NAME = "fwriterk";
inline constexpr SerialBackEnd VARIANT_SERIAL = SerialBackEnd::comm_kit;
inline constexpr Wording VARIANT_WORDING = Wording::older_tu;
inline constexpr const char* VARIANT_MENU_TITLE = "MENU\n";
inline constexpr MenuLines VARIANT_MENU_LINES = MenuLines::older;
inline constexpr int VARIANT_STATUS_COLOUR = 2;
inline constexpr bool VARIANT_IGNORE_SIGINT = false;
inline constexpr long VARIANT_MAX_BAUD = 51200;
inline constexpr long VARIANT_MAX_ADDR = 0xFFFFF;
inline constexpr bool VARIANT_BITLENGTH_CODED = false;
inline constexpr bool VARIANT_WMODE_TRIPLE = true;
inline constexpr bool VARIANT_BELL = false;
inline constexpr bool VARIANT_FCMP_FRAME = false;
inline constexpr bool VARIANT_BLOCK_PROGRESS = true;
