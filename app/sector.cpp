// Sector-size designation and erase.
#include "app/exchanges.h"
#include "app/message_codes.h"
#include "app/protocol.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/machine.h"

namespace {

constexpr uint8_t kOpeningSectorCode = 3;

MessageCode designation_outcome()
{
    const WaitCodes codes = {MessageCode::esc_while_writing, MessageCode::no_sector_size_ack};
    uint8_t byte = 0;
    if (const MessageCode code = await_byte(SECTTIME, EscTest::first, codes, byte); code != MessageCode::none)
        return code;
    if (byte != R_SECT)
        return receive_error();
    // SECTTIME bounds the ACK and its echo together.
    if (const MessageCode code = await_byte(SECTTIME, EscTest::last, codes, byte); code != MessageCode::none)
        return code;
    const int32_t expected = SCTFLG == 1 ? kOpeningSectorCode : SCW_ADR[SCW_CNT].cw_adr1;
    if (byte != expected) {
        rxflush();
        return MessageCode::sector_size_error;
    }
    return MessageCode::none;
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

MessageCode erase_outcome()
{
    const WaitCodes codes = {MessageCode::esc_while_writing, MessageCode::no_erase_completion};
    uint8_t byte = 0;
    if (const MessageCode code = await_byte(CLRTIME, EscTest::first, codes, byte); code != MessageCode::none)
        return code;
    if (byte == R_ERASED) {
        pause_after_erase();
        return MessageCode::none;
    }
    if (byte != R_ERSERR)
        return receive_error();
    if (const MessageCode code = await_byte(CLRTIME, EscTest::last, codes, byte); code != MessageCode::none)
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
