// The target's full checksum: read and compare.
#include "app/exchanges.h"
#include "app/keytest.h"
#include "app/message_codes.h"
#include "app/protocol.h"
#include "app/result_record.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "variant.h"

namespace {

// The full-checksum indication: R_FCHK, then four bytes, most significant first, OR-ed into
// FULLCHK. CHKTIME bounds the whole indication; after a failure FULLCHK keeps the bytes that
// came.
MessageCode indication(MessageCode esc_code)
{
    uint8_t head = 0;
    const WaitCodes codes = {esc_code, MessageCode::no_full_checksum_indication};
    if (const MessageCode code = await_byte(CHKTIME, EscTest::first, codes, head); code != MessageCode::none)
        return code;
    if (head != R_FCHK)
        return receive_error();
    for (int k = 4;;) {
        if (rxcheck()) {
            const uint32_t b = static_cast<uint8_t>(rxreceive());
            FULLCHK = static_cast<int32_t>(static_cast<uint32_t>(FULLCHK) | b << (8 * (k - 1)));
            if (k == 1) {
                record_fullsum(static_cast<uint32_t>(FULLCHK));
                return MessageCode::none;
            }
            --k;
        }
        if (timed_out(cnt30sec, CHKTIME))
            return MessageCode::no_full_checksum_indication;
        if (esc_pressed())
            return esc_code;
    }
}

}  // namespace

int chkreq()
{
    begin_exchange();
    send_byte(C_FCHK);
    return end_exchange(indication(MessageCode::esc_while_calculating_checksum));
}

int chkcmpr()
{
    cnt30sec = 0;
    rxflush();
    if (count[7][2] == 0)  // no line 72: nothing is sent, the tick is not started
        return fail_with(MessageCode::no_full_checksum_line);
    timer_start();
    if constexpr (VARIANT.FCMP_FRAME) {
        const uint8_t suma[5] = {C_FCMP, static_cast<uint8_t>(FULLCHKSUM >> 24), static_cast<uint8_t>(FULLCHKSUM >> 16),
                                 static_cast<uint8_t>(FULLCHKSUM >> 8), static_cast<uint8_t>(FULLCHKSUM)};
        send_frame(suma, sizeof suma);
    } else {
        send_byte(C_FCHK);  // the target reports its checksum; the caller shows both
    }
    return end_exchange(indication(MessageCode::esc_while_comparing_checksum));
}
