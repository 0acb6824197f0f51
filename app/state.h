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

// Settings from the parameter file (the line settings are declared with the line). Times are
// counted in ticks of the line's timer, about 1 ms each.

// Line 30: ticks between two write-mode requests; at 1 the tick itself sends one each tick.
extern int16_t TXTIME;
// Line 31: the pause after each erase completion.
extern int32_t TXDELY;
// Line 50: the wait for the write-mode ACK (menu item 3).
extern int32_t ACKTIME;
// Line 51: the wait for the status of a report between blocks and for the write completion.
extern int32_t ENDTIME;
// Line 52: the wait for a designation's ACK and its echo together.
extern int32_t SECTTIME;
// Line 53: the wait for an erase completion.
extern int32_t CLRTIME;
// Line 54: the wait for the whole full-checksum indication.
extern int32_t CHKTIME;
// Line 60, up to 8 times: the source files' names with ".HEX" added; an empty row ends them.
extern char HEXFILE[kHexFiles][kHexFileField];
// Lines 61 to 63 in file order: the sector control table.
extern tg_cw SCW_ADR[kTableEntries];
// Line 70: the write-data file; the menu and the name entries show it, and an item takes it
// when no name is typed (item 2 always).
extern char EDITFILE[kPathField];
// The write-data file of the item under way: line 70's, or the name typed at the entry.
extern char FILENAME[kPathField];
// Line 71: the folder of the source files.
extern char HEXDRV[kPathField];
// Line 72: the full checksum the target's flash should have (menu items 2 and 6).
extern uint32_t FULLCHKSUM;

// Working values.

// The parameter file's name from the command line: the menu shows it, and the names of the
// ".DAT" file read and the ".SUM" file written are made from it.
extern char PARFILE[kParFileField];
// The answer at the last prompt: the menu choice 1..8, END / Return 1 or 2, 0 after the ESC wait.
extern int16_t FILEREAD;
// The message code of the last failed operation, which its caller shows.
extern int16_t ERR;
// 0 until the first message is shown, which goes on the screen as found; at 1 crt clears the
// screen first.
extern int16_t creaf;
// How many parameter lines of each number NN were read: count[NN / 10][NN % 10].
extern uint8_t count[10][10];
// The entry of SCW_ADR being worked on; while the parameter file is read, the entries filled.
extern uint8_t SCW_CNT;
// 1 while the table walk's opening designation (code 3) is still to be sent.
extern uint8_t SCTFLG;
// The sector-size code last designated, which sets the block size of the transfer.
extern int8_t SECTOR;
// The flash address of the block being sent, which a failure's address line shows.
extern int32_t txaddr;
// The write-data file's length when item 2 or 4 found it: the block transfer must read every
// byte of it that a block covers (0 outside those items: no byte is owed).
extern int32_t wdsize;
// The running sum, modulo 2^32, of the data bytes of the block transfer: its end-of-data sum.
extern uint32_t txa;
// The target's full checksum, its indication bytes OR-ed in as they come.
extern int32_t FULLCHK;

// How a failed operation ends: its message code into ERR, and -1, what the operation returns.
inline int fail_with(MessageCode code)
{
    ERR = code_number(code);
    return -1;
}

// Entry defaults, in the order program entry sets them (PARFILE excepted).
void set_entry_defaults();
// For tests and fuzz targets: the state of a fresh start (every setting zero, PARFILE empty),
// then the entry defaults. The line's settings are the line's (line/line_state.h): they change
// only when a parameter file is accepted.
void reset_program_state();

// The name of a file that goes with the parameter file: PARFILE up to its first "." (within
// its first 9 characters) and `extension` (".DAT", ".SUM"). False, with the name incomplete,
// when there is no such ".".
bool parfile_with_extension(char (&name)[kParFileField], const char* extension);
