#pragma once
// Process-wide state of the application module crtv: the settings the parameter file fills,
// the sector control table and the working values of the operations. One instance of each,
// all zero at start; main sets the entry defaults before the parameter file is read.
//
// Widths are those of the original 16-bit program: int is int16_t, long int32_t,
// unsigned long uint32_t, byte uint8_t. Text fields are NUL-terminated char arrays.
#include <atomic>
#include <cstdint>

#include "app/message_codes.h"
#include "line/line_state.h"  // BAUDRATE, PARITY, STOPBIT, BITLENGTH and DEF, which the line reads

struct tg_cw {
    uint8_t cw_scw;   // 0 empty (ends the table), 1 sector-size designation, 2 erase, 3 write
    int32_t cw_adr1;  // size code / erase address / write start
    int32_t cw_adr2;  // erase value / write end (exclusive)
    int32_t cw_chk;   // data sum of a write entry, stored by the block transfer
};

inline constexpr int kTableEntries = 17;
inline constexpr int kPathField = 66;  // 65 characters and the NUL
inline constexpr int kHexFiles = 8;
inline constexpr int kHexFileField = 13;  // 8 characters, ".HEX" and the NUL
inline constexpr int kParFileField = 13;  // 12 characters and the NUL

// Settings from the parameter file (the line settings are declared with the line).
extern int16_t TXTIME;
extern int32_t TXDELY;
extern int32_t ACKTIME;
extern int32_t ENDTIME;
extern int32_t SECTTIME;
extern int32_t CLRTIME;
extern int32_t CHKTIME;
extern char HEXFILE[kHexFiles][kHexFileField];
extern tg_cw SCW_ADR[kTableEntries];
extern char EDITFILE[kPathField];
extern char FILENAME[kPathField];
extern char HEXDRV[kPathField];
extern uint32_t FULLCHKSUM;

// Working values.
extern char PARFILE[kParFileField];
extern int16_t FILEREAD;
extern int16_t ERR;
extern int16_t creaf;
extern uint8_t count[10][10];
extern uint8_t SCW_CNT;
extern uint8_t SCTFLG;
extern int8_t SECTOR;
extern int32_t txaddr;
// The write-data file's length when item 2 or 4 found it: the block transfer must read every
// byte of it that a block covers (0 outside those items: no byte is owed).
extern int32_t wdsize;
extern uint32_t txa;
extern int32_t FULLCHK;
extern int32_t pa;
// pa came from an extended linear address record of an upper address above 0: the bytes of a
// data record then run on past offset 0xFFFF into the next 64 Kbytes, where under a segment base
// (or the linear base 0) they wrap in its window.
extern bool pa_linear;
extern int32_t lad;

// How a failed operation ends: its message code into ERR, and -1, what the operation returns.
inline int fail_with(MessageCode code)
{
    ERR = code_number(code);
    return -1;
}

// Entry defaults, in the order program entry sets them (PARFILE excepted).
void set_entry_defaults();
// For tests and fuzz targets: the state of a fresh start (every setting zero, PARFILE empty),
// then the entry defaults.
void reset_program_state();

// The name of a file that goes with the parameter file: PARFILE up to its first "." (within
// its first 9 characters) and `extension` (".DAT", ".SUM"). False, with the name incomplete,
// when there is no such ".".
bool parfile_with_extension(char (&name)[kParFileField], const char* extension);
