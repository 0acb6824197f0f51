#include "app/protocol.h"

#include "app/state.h"
#include "line/rsintv.h"
#include "platform/console.h"

void chksum(uint8_t a, uint8_t txb[5])
{
    txa += a;
    txb[1] = static_cast<uint8_t>(txa >> 24);
    txb[2] = static_cast<uint8_t>(txa >> 16);
    txb[3] = static_cast<uint8_t>(txa >> 8);
    txb[4] = static_cast<uint8_t>(txa);
}

bool esc_pressed()
{
    if (!con_key_waiting())
        return false;
    return con_read_key() == kEscKey;
}

void send_byte(uint8_t c)
{
    sndstart(c);
    txflash();
}
