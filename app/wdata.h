#pragma once
// The write-data file builder of menu item 5: a flat 1-Mbyte flash image, pre-filled with
// 0xFF, with the data records of the source files placed at their addresses.
#include <cstdint>

inline constexpr long kImageBlock = 1024;
inline constexpr long kImageBlocks = 1024;  // 1,048,576 bytes, addresses 0x00000..0xFFFFF

// 0: built into FILENAME; -1: ERR 4, 5 or 46; 1: ESC at the name entry (code 55 shown).
int edit();

// Pre-fills FILENAME with the 0xFF image (created when missing, never shortened).
// 0 done; 1 stopped by ESC; -1 the file could not be opened, written or closed.
int finit();
