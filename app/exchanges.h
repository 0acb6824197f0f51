#pragma once
// The exchanges that write the target's flash (menu items 2 and 4) and read or compare its
// full checksum (items 6 and 7). Each returns 0, or -1 with the message code in ERR.
#include <cstdint>

// Sector-size designation: code 3 while SCTFLG is 1, else the code of SCW_ADR[SCW_CNT]; SECTOR
// takes the code before the target answers. ERR 20, 28, 32 or 38.
int sectreq();

// Erase of SCW_ADR[SCW_CNT], then the TXDELY pause. ERR 15, 20, 29, 30, 33, 38 or 47.
int clrreq();

// Block transfer of the write entry SCW_ADR[SCW_CNT] from the write-data file FILENAME, then
// the end-of-data frame with the data sum, which lands in the entry's cw_chk.
// ERR 7 to 15, 19, 20, 22, 25, 29 to 31 or 38.
int sndb();

// The block transfer's blocks: 128 x 2^(code - 1) bytes for designation code 1..7, and the
// whole blocks that cover a range of `span` bytes (one for a range shorter than a block).
int32_t block_size(int8_t code);
int32_t block_count(int32_t span, int32_t sectsize);
// The data bytes the blocks of every write entry of the table carry.
int64_t table_data_bytes();

// Full-checksum read into FULLCHK (which the caller clears). ERR 20, 35 or 39.
int chkreq();

// Full-checksum comparison with FULLCHKSUM; the target's answer lands in FULLCHK.
// ERR 20, 35, 53 or 54.
int chkcmpr();

// The checksum file: the parameter file's name with the extension SUM, one record per write
// entry and the full checksum. ERR 34.
int chksave();

// The table walk over SCW_ADR, which shows its own outcome: code 3, or the failing code.
enum class WalkForm {
    writing,  // menu item 4: closes with chkreq and chksave
    gang,     // menu item 2: closes with chkcmpr
};
void table_walk(WalkForm form);

// Items 2 and 4 after their name handling: the write-data file must exist and the parameter
// file must describe sources and an erase or a write (codes 6, 42); then the table walk.
void write_flash(WalkForm form);
