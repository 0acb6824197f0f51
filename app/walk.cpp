// The table walk: one exchange per entry of the sector control table, opened by a designation
// of code 3 and closed by the full-checksum step of the menu item that started it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/exchanges.h"
#include "app/message_codes.h"
#include "app/result_record.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/dosfile.h"

namespace {

void closing_step(WalkForm form)
{
    if (form == WalkForm::writing) {
        if (chkreq() != 0 || chksave() != 0)
            crt(ERR);
        else
            crt(MessageCode::flash_written);
        return;
    }
    if (chkcmpr() != 0)
        crt(ERR);
    else if (static_cast<uint32_t>(FULLCHK) == FULLCHKSUM)
        crt(MessageCode::flash_written);
    else  // the target's sum is not the expected one: both shown
        crt(MessageCode::full_checksum_compared);
}

}  // namespace

void table_walk(WalkForm form)
{
    for (;;) {
        if (SCTFLG == 1) {
            const int opened = sectreq();
            SCTFLG = 0;
            if (opened != 0) {
                crt(ERR);
                return;
            }
        }
        if (SCW_CNT >= kTableEntries || SCW_ADR[SCW_CNT].cw_scw == 0) {
            closing_step(form);
            return;
        }
        int done;
        switch (SCW_ADR[SCW_CNT].cw_scw) {
        case 1: done = sectreq(); break;
        case 2: done = clrreq(); break;
        default: done = sndb(); break;
        }
        if (done != 0) {
            crt(ERR);
            return;
        }
        ++SCW_CNT;
    }
}

void write_flash(WalkForm form)
{
    const int fd = dos_open(FILENAME, DosOpen::read_text);
    if (fd < 0) {
        crt(MessageCode::write_data_not_found);
        return;
    }
    // The file as the item found it: should it shrink while the blocks go out, the bytes it
    // lost are not sent as erased flash.
    const long size = dos_size(fd);
    dos_close(fd);
    if (size < 0) {
        crt(MessageCode::write_data_not_found);
        return;
    }
    wdsize = static_cast<int32_t>(std::min<long>(size, INT32_MAX));
    txaddr = 0;
    txa = 0;
    FULLCHK = 0;
    SCW_CNT = 0;
    const bool sources = count[6][0] > 0;
    const bool erase_or_write = count[6][2] > 0 || count[6][3] > 0;
    if (!sources || !erase_or_write) {
        crt(MessageCode::no_erase_or_write);
        return;
    }
    record_data_to_send(table_data_bytes());
    SCTFLG = 1;
    table_walk(form);  // codes 2 and 48 stay on the screen until the walk shows its outcome
}
