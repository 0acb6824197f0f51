// Sector-size designation and erase.
#include "app/exchanges.h"
#include "app/protocol.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/machine.h"

namespace {

constexpr uint8_t kOpeningSectorCode = 3;

constexpr int16_t kCodeSectorSize = 28;
constexpr int16_t kCodeNoSectorAck = 32;
constexpr int16_t kCodeNoEraseCompletion = 33;
constexpr int16_t kCodeEscWhileWriting = 38;

int16_t designation_outcome()
{
    uint8_t byte = 0;
    if (const int16_t code = await_byte(SECTTIME, EscTest::first, {kCodeEscWhileWriting, kCodeNoSectorAck}, byte))
        return code;
    if (byte != R_SECT)
        return receive_error();
    // SECTTIME bounds the ACK and its echo together.
    if (const int16_t code = await_byte(SECTTIME, EscTest::last, {kCodeEscWhileWriting, kCodeNoSectorAck}, byte))
        return code;
    const int32_t expected = SCTFLG == 1 ? kOpeningSectorCode : SCW_ADR[SCW_CNT].cw_adr1;
    if (byte != expected) {
        rxflush();
        return kCodeSectorSize;
    }
    return 0;
}

// The pause after an erase completion: counted afresh from the completion, with neither an
// ESC test nor reception (a key or a byte stays waiting for the next exchange).
void pause_after_erase()
{
    timer_stop();
    cnt30sec = 0;
    timer_start();
    while (cnt30sec.load() < static_cast<uint32_t>(TXDELY))
        machine_idle(-1);  // as a halted processor: woken by the tick
}

int16_t erase_outcome()
{
    uint8_t byte = 0;
    if (const int16_t code = await_byte(CLRTIME, EscTest::first, {kCodeEscWhileWriting, kCodeNoEraseCompletion}, byte))
        return code;
    if (byte == R_ERASED) {
        pause_after_erase();
        return 0;
    }
    if (byte != R_ERSERR)
        return receive_error();
    if (const int16_t code = await_byte(CLRTIME, EscTest::last, {kCodeEscWhileWriting, kCodeNoEraseCompletion}, byte))
        return code;
    return erase_status_code(byte);
}

}  // namespace

int sectreq()
{
    begin_exchange();
    const uint8_t code = SCTFLG == 1 ? kOpeningSectorCode : static_cast<uint8_t>(SCW_ADR[SCW_CNT].cw_adr1);
    SECTOR = static_cast<int8_t>(code);  // before the answer, and kept when the exchange fails
    const uint8_t comd[2] = {C_SECT, code};
    send_frame(comd, sizeof comd);
    return end_exchange(designation_outcome());
}

int clrreq()
{
    begin_exchange();
    const tg_cw& entry = SCW_ADR[SCW_CNT];
    const uint32_t address = static_cast<uint32_t>(entry.cw_adr1);
    const uint32_t value = static_cast<uint32_t>(entry.cw_adr2);
    const uint8_t comd[6] = {C_ERASE,
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address),
                             static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value)};
    send_frame(comd, sizeof comd);
    return end_exchange(erase_outcome());
}
