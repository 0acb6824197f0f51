#pragma once
// What every exchange with the target shares: the byte values of both directions, the running
// data sum, the time-out test and the byte-by-byte send (the ESC test is in app/keytest.h).
#include <atomic>
#include <cstdint>

#include "app/message_codes.h"
#include "line/line_state.h"

// Commands, PC to target.
// C_WMODE, the write-mode request, is in line/line_state.h: the tick sends it too.
inline constexpr uint8_t C_SECT = 0x82;   // sector-size designation: code 1..7
inline constexpr uint8_t C_ERASE = 0x85;  // erase: 24-bit address, 16-bit value
inline constexpr uint8_t C_BLOCK = 0x83;  // block: 24-bit address, sectsize data bytes
inline constexpr uint8_t C_END = 0x84;    // end of data: 32-bit sum
inline constexpr uint8_t C_FCHK = 0x86;   // full-checksum request
inline constexpr uint8_t C_FCMP = 0x89;   // full-checksum comparison: 32-bit expected sum

// Replies, target to PC. 0x82..0x86 mean one thing from the PC and another from the target;
// a byte is read only by the exchange that waits for it.
inline constexpr uint8_t R_WMACK = 0x81;   // write mode entered
inline constexpr uint8_t R_SECT = 0x84;    // designation ACK, then the echo of the code
inline constexpr uint8_t R_ERASED = 0x85;  // erase completion
inline constexpr uint8_t R_ERSERR = 0x88;  // erase failed, then a status byte
inline constexpr uint8_t R_WREND = 0x82;   // write completion
inline constexpr uint8_t R_WRERR = 0x83;   // writing failed, then a status byte
inline constexpr uint8_t R_FCHK = 0x86;    // full checksum, then 4 bytes, most significant first

// Adds a to txa (modulo 2^32) and writes the new txa into txb[1..4], most significant first;
// txb[0], the end-of-data head, is left alone.
void chksum(uint8_t a, uint8_t txb[5]);

// A time-out has run out when its counter is greater than the setting (32-bit comparison).
inline bool timed_out(const std::atomic<uint32_t>& counter, int32_t setting)
{
    return counter.load() > static_cast<uint32_t>(setting);
}

// One byte to the line: queued and sent at once, as every frame is sent.
void send_byte(uint8_t c);
void send_frame(const uint8_t* frame, int n);

// The start and the end shared by the exchanges with the target: tick counter cleared, the
// receive ring flushed (whatever the target sent before is dropped), tick started; and the
// tick stopped with its counter cleared, the outcome left in ERR when it is a failure: 0 or -1.
void begin_exchange();
int end_exchange(MessageCode outcome);

// Where the ESC test stands in each pass of a wait: before the byte test (the wait for a
// reply's head) or after the time-out test (the wait for the bytes that follow a head).
enum class EscTest { first, last };

// The message codes of a wait that ends without a byte: by the operator's ESC, by its time-out.
struct WaitCodes {
    MessageCode esc;
    MessageCode timeout;
};
// Polls for one reply byte until cnt30sec passes `limit`: none with the byte in `byte`, or the
// code of what ended the wait.
MessageCode await_byte(int32_t limit, EscTest esc, WaitCodes codes, uint8_t& byte);

// For a reply byte that is not one the exchange waits for: the receive ring is flushed, so that
// nothing of that reply is taken for the next one.
MessageCode receive_error();

// The code a status byte after R_WRERR or R_ERSERR leaves in ERR. An unlisted status gives
// receive_error's code and flushes the receive ring.
MessageCode write_status_code(uint8_t status);
MessageCode erase_status_code(uint8_t status);
