// The write-mode request: the request byte over and over while the operator switches the
// target on, with the ACK check (demand) or until ESC (demand2).
#include "app/wmode.h"
#include "app/keytest.h"
#include "app/message_codes.h"
#include "app/protocol.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/console.h"
#include "variant.h"

namespace {

// Steps common to both requests: counters cleared, ring flushed, tick started, bell, and the
// repetition handed to the tick when TXTIME is 1.
void begin_request()
{
    cnt30sec = 0;
    cnt30sec2 = 0;
    rxflush();
    timer_start();
    if constexpr (VARIANT.BELL)
        con_bell();
    DEF = TXTIME == 1 ? 0 : 1;
}

void end_request()
{
    timer_stop();
    DEF = 1;
    cnt30sec = 0;
    cnt30sec2 = 0;
}

// The foreground repetition: a request once TXTIME ticks have passed since the last one.
void repeat_request(bool with_ack_check)
{
    if (DEF.load() != 1 || cnt30sec.load() < static_cast<uint32_t>(TXTIME))
        return;
    if constexpr (VARIANT.WMODE_TRIPLE) {
        if (with_ack_check) {
            sndstart(C_WMODE);
            sndstart(0x55);
            sndstart(0xFF);
            txflash();
            cnt30sec = 0;
            return;
        }
    }
    send_byte(C_WMODE);
    cnt30sec = 0;
}

}  // namespace

int demand()
{
    int okf = 1;
    begin_request();
    for (;;) {
        if (esc_pressed()) {
            ERR = code_number(MessageCode::esc_during_write_mode_request);
            okf = 0;
            break;
        }
        repeat_request(true);
        if (rxcheck() && rxreceive() == R_WMACK)
            break;
        if (timed_out(cnt30sec2, ACKTIME)) {
            ERR = code_number(MessageCode::no_write_mode_ack);
            okf = 0;
            break;
        }
    }
    end_request();
    return okf == 1 ? 0 : -1;
}

void demand2()
{
    begin_request();
    for (;;) {
        // Only a key ends this wait: at the end of a script no key can come, and the menu that
        // follows ends the program there, as after item 8.
        if (esc_pressed() || con_input_ended())
            break;
        repeat_request(false);
        if (rxcheck())
            rxreceive();
    }
    end_request();
}
