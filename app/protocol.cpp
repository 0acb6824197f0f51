/*
 * Runs the shared steps of an exchange with the target: begin_exchange() clears the count and the
 * receive ring, send_frame() puts out a request, await_byte() collects the reply one byte at a
 * time, and end_exchange() turns the outcome into 0 or a failure. The waits measure their limits
 * on cnt30sec, while txa carries the data sum from one chksum() call to the next.
 */
#include "app/protocol.h"

#include <cstddef>

#include "app/keytest.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/console.h"

void chksum(uint8_t a, uint8_t txb[5])
{
    // txa keeps its value between calls: at 0xFF, adding 1 gives 0x100 and txb[1..4] become 00 00
    // 01 00.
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

int end_exchange(MessageCode outcome)
{
    timer_stop();
    cnt30sec = 0;
    return outcome == MessageCode::none ? 0 : fail_with(outcome);
}

// cnt30sec is not cleared here, so successive waits in one exchange share a single count unless
// the caller resets it.
MessageCode await_byte(int32_t limit, EscTest esc, WaitCodes codes, uint8_t& byte)
{
    for (;;) {
        if (esc == EscTest::first && esc_pressed())
            return codes.esc;
        if (rxcheck()) {
            byte = static_cast<uint8_t>(rxreceive());
            return MessageCode::none;
        }
        // Tested after the ring, so a byte already received is taken even when the limit has
        // passed. With a limit of 100, a count of 100 still waits and 101 ends the wait.
        if (timed_out(cnt30sec, limit))
            return codes.timeout;
        if (esc == EscTest::last && esc_pressed())
            return codes.esc;
    }
}

MessageCode receive_error()
{
    rxflush();
    return MessageCode::receive_error;
}

namespace {

struct StatusCode {
    uint8_t status;
    MessageCode code;
};

// The target reports the same condition with the same status after a block and after an
// erase (6, 9, 10); 11 is a byte-program failure after a block but a block-erase failure after
// an erase. Status 3 and 4 map to codes 11 and 10, not in numeric order.
constexpr StatusCode kWriteStatus[] = {
    {1, MessageCode::rom_writing_error},
    {2, MessageCode::rom_erasing_error},
    {3, MessageCode::checksum_error},
    {4, MessageCode::prohibited_territory},
    {5, MessageCode::cannot_write_rom},
    {6, MessageCode::target_receive_error},
    {7, MessageCode::verify_error},
    {8, MessageCode::target_sector_error},
    {9, MessageCode::wsm_busy},
    {10, MessageCode::vpp_low},
    {11, MessageCode::byte_program_error},
};
// Status 1 is listed for writing but not here, so after an erase it ends in receive_error().
constexpr StatusCode kEraseStatus[] = {
    {6, MessageCode::target_receive_error},
    {9, MessageCode::wsm_busy},
    {10, MessageCode::vpp_low},
    {11, MessageCode::block_erase_error},
};

template <size_t N>
MessageCode status_code(const StatusCode (&table)[N], uint8_t status)
{
    for (const StatusCode& entry : table)
        if (entry.status == status)
            return entry.code;
    return receive_error();
}

}  // namespace

MessageCode write_status_code(uint8_t status)
{
    return status_code(kWriteStatus, status);
}

MessageCode erase_status_code(uint8_t status)
{
    return status_code(kEraseStatus, status);
}
