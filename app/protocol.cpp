#include "app/protocol.h"

#include <cstddef>

#include "app/keytest.h"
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

void send_byte(uint8_t c)
{
    sndstart(c);
    txflash();
}

void send_frame(const uint8_t* frame, int n)
{
    for (int i = 0; i < n; ++i)
        send_byte(frame[i]);
}

void begin_exchange()
{
    cnt30sec = 0;
    rxflush();
    timer_start();
}

int end_exchange(int16_t code)
{
    timer_stop();
    cnt30sec = 0;
    if (code == 0)
        return 0;
    ERR = code;
    return -1;
}

int16_t await_byte(int32_t limit, EscTest esc, WaitCodes codes, uint8_t& byte)
{
    for (;;) {
        if (esc == EscTest::first && esc_pressed())
            return codes.esc;
        if (rxcheck()) {
            byte = static_cast<uint8_t>(rxreceive());
            return 0;
        }
        if (timed_out(cnt30sec, limit))
            return codes.timeout;
        if (esc == EscTest::last && esc_pressed())
            return codes.esc;
    }
}

int16_t receive_error()
{
    rxflush();
    return kCodeReceiveError;
}

namespace {

struct StatusCode {
    uint8_t status;
    int16_t code;
};

// The target reports the same condition with the same status after a block and after an
// erase (6, 9, 10); 11 is a byte-program failure after a block but a block-erase failure after
// an erase. Status 3 and 4 map to 11 and 10, not in numeric order.
constexpr StatusCode kWriteStatus[] = {{1, 8},  {2, 9},  {3, 11}, {4, 10},  {5, 12}, {6, 15},
                                       {7, 22}, {8, 25}, {9, 29}, {10, 30}, {11, 31}};
constexpr StatusCode kEraseStatus[] = {{6, 15}, {9, 29}, {10, 30}, {11, 47}};

template <size_t N>
int16_t status_code(const StatusCode (&table)[N], uint8_t status)
{
    for (const StatusCode& entry : table)
        if (entry.status == status)
            return entry.code;
    return receive_error();
}

}  // namespace

int16_t write_status_code(uint8_t status)
{
    return status_code(kWriteStatus, status);
}

int16_t erase_status_code(uint8_t status)
{
    return status_code(kEraseStatus, status);
}
