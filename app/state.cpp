// The process-wide state; what each variable holds is told at its declaration in state.h.
#include "app/state.h"

#include <cstdio>
#include <cstring>

// Defines the one copy of the settings, tables and working values through which the parameter
// file, the table walk and the image builder pass data. Static storage starts them all at zero,
// and set_entry_defaults() then gives the timings and file names usable values. It leaves the line
// settings, TXDELY and FULLCHKSUM alone, so reset_program_state() clears those itself before
// calling it.
int16_t TXTIME;
int32_t TXDELY;
int32_t ACKTIME;
int32_t ENDTIME;
int32_t SECTTIME;
int32_t CLRTIME;
int32_t CHKTIME;
char HEXFILE[kHexFiles][kHexFileField];
tg_cw SCW_ADR[kTableEntries];
char EDITFILE[kPathField];
char FILENAME[kPathField];
char HEXDRV[kPathField];
uint32_t FULLCHKSUM;

char PARFILE[kParFileField];
int16_t FILEREAD;
int16_t ERR;
int16_t creaf;
uint8_t count[10][10];
uint8_t SCW_CNT;
uint8_t SCTFLG;
int8_t SECTOR;
int32_t txaddr;
int32_t wdsize;
uint32_t txa;
int32_t FULLCHK;

void set_entry_defaults()
{
    txa = 0;
    ERR = code_number(MessageCode::none);
    TXTIME = 10;
    ACKTIME = 600000;
    ENDTIME = 600000;
    creaf = 1;
    DEF = 1;
    SECTTIME = 1000;
    CLRTIME = 600000;
    CHKTIME = 600000;
    std::memset(HEXFILE, 0, sizeof HEXFILE);
    std::memset(SCW_ADR, 0, sizeof SCW_ADR);
    SCW_CNT = 0;
    std::memset(count, 0, sizeof count);
    SECTOR = 3;
    std::snprintf(EDITFILE, sizeof EDITFILE, "%c:\\CHAR", 'a');
    std::snprintf(FILENAME, sizeof FILENAME, "%c:\\CHAR", 'a');
    std::snprintf(HEXDRV, sizeof HEXDRV, "%c:\\", 'a');
}

void reset_program_state()
{
    TXDELY = 0;
    FULLCHKSUM = 0;
    std::memset(PARFILE, 0, sizeof PARFILE);
    FILEREAD = 0;
    SCTFLG = 0;
    txaddr = 0;
    wdsize = 0;
    FULLCHK = 0;
    set_entry_defaults();  // the timings, the tables, the counters and the file names
}
