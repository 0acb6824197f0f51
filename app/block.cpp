// Block transfer: one write entry of the sector control table, read from the write-data file
// (file offset = flash address) and sent in blocks of the designated size, then the end-of-data
// frame with the 32-bit sum of every data byte sent.
#include <algorithm>
#include <cstring>

#include "app/exchanges.h"
#include "app/keytest.h"
#include "app/message_codes.h"
#include "app/protocol.h"
#include "app/result_record.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/console.h"
#include "platform/dosfile.h"
#include "variant.h"

namespace {

constexpr int32_t kLargestBlock = 8192;  // sector-size code 7

// One block of the file at `ofset`. Bytes past the end of the file are those of erased flash,
// but only past the end the file had when the item found it (wdsize): a file that has lost
// bytes since is a failed read, never a block of 0xFF in place of its data.
bool read_block(int fd, int32_t ofset, uint8_t* buf, int32_t sectsize)
{
    if (dos_seek(fd, ofset) != ofset)
        return false;
    const int got = dos_read(fd, buf, static_cast<size_t>(sectsize));
    if (got < 0 || got < std::clamp(wdsize - ofset, 0, sectsize))
        return false;
    std::memset(buf + got, 0xFF, static_cast<size_t>(sectsize - got));
    return true;
}

// A report of the target between blocks (the target acknowledges no block): the byte waiting
// is taken with the tick started. A missing status after the error head is a receive error here.
MessageCode report_during_blocks()
{
    cnt30sec = 0;
    timer_start();
    const uint8_t head = static_cast<uint8_t>(rxreceive());
    if (head != R_WRERR)
        return receive_error();
    uint8_t status = 0;
    const WaitCodes codes = {MessageCode::esc_while_writing, MessageCode::receive_error};
    if (const MessageCode code = await_byte(ENDTIME, EscTest::last, codes, status); code != MessageCode::none)
        return code;
    return write_status_code(status);
}

// The wait after the end-of-data frame. A missing status after the error head is a missing
// completion here.
MessageCode write_completion()
{
    cnt30sec = 0;
    timer_start();
    const WaitCodes codes = {MessageCode::esc_while_writing, MessageCode::no_write_completion};
    uint8_t byte = 0;
    if (const MessageCode code = await_byte(ENDTIME, EscTest::first, codes, byte); code != MessageCode::none)
        return code;
    if (byte == R_WREND)
        return MessageCode::none;
    if (byte != R_WRERR)
        return receive_error();
    if (const MessageCode code = await_byte(ENDTIME, EscTest::last, codes, byte); code != MessageCode::none)
        return code;
    return write_status_code(byte);
}

// The blocks of the entry; none, or the code that ended them.
MessageCode send_blocks(int fd, const tg_cw& entry, uint8_t sum[5])
{
    static uint8_t buf[kLargestBlock];
    const int32_t sectsize = block_size(SECTOR);
    const int32_t blocks = block_count(entry.cw_adr2 - entry.cw_adr1, sectsize);
    txaddr = entry.cw_adr1;
    rxflush();
    if constexpr (VARIANT.BLOCK_PROGRESS)
        con_puts("Now programming flash :-\n");

    const KeyTestsWithoutIdle keys;  // the ESC test before each block must not slow the blocks
    for (int32_t areano = 0; areano < blocks; ++areano) {
        if (esc_pressed())
            return MessageCode::esc_while_writing;
        if (rxcheck())
            return report_during_blocks();
        const bool read = read_block(fd, txaddr, buf, sectsize);
        if constexpr (VARIANT.BLOCK_PROGRESS) {
            con_printf("Block %d\r", static_cast<int>(areano));
            con_flush();
        }
        if (!read)
            return MessageCode::transfer_error;
        const uint32_t address = static_cast<uint32_t>(txaddr);
        const uint8_t comd[4] = {C_BLOCK, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                                 static_cast<uint8_t>(address)};
        send_frame(comd, sizeof comd);
        for (int32_t i = 0; i < sectsize; ++i) {
            chksum(buf[i], sum);
            send_byte(buf[i]);
            record_data_byte();
        }
        txaddr += sectsize;
    }
    return MessageCode::none;
}

}  // namespace

// The parameter reader keeps designation codes to 1..7.
int32_t block_size(int8_t code)
{
    return int32_t{128} << (std::clamp<int>(code, 1, 7) - 1);
}

int32_t block_count(int32_t span, int32_t sectsize)
{
    int32_t blocks = span / sectsize;
    if (span % sectsize != 0 || blocks == 0)
        ++blocks;
    return blocks;
}

// The opening designation is code 3; designation entries change the block size for the
// entries after them.
int64_t table_data_bytes()
{
    int8_t sector_code = 3;
    int64_t total = 0;
    for (const tg_cw& entry : SCW_ADR) {
        if (entry.cw_scw == 0)
            break;
        if (entry.cw_scw == 1)
            sector_code = static_cast<int8_t>(entry.cw_adr1);
        else if (entry.cw_scw == 3)
            total +=
                int64_t{block_size(sector_code)} * block_count(entry.cw_adr2 - entry.cw_adr1, block_size(sector_code));
    }
    return total;
}

int sndb()
{
    txa = 0;
    uint8_t sum[5] = {C_END, 0, 0, 0, 0};
    const int fd = dos_open(FILENAME, DosOpen::read_binary);
    if (fd < 0)
        return fail_with(MessageCode::transfer_start_error);
    tg_cw& entry = SCW_ADR[SCW_CNT];
    MessageCode code = send_blocks(fd, entry, sum);
    entry.cw_chk = static_cast<int32_t>(txa);  // also the partial sum of a failed transfer
    record_write_range(entry.cw_adr1, entry.cw_adr2, static_cast<uint32_t>(entry.cw_chk));
    if (code == MessageCode::none) {
        send_frame(sum, sizeof sum);
        code = write_completion();
    }
    timer_stop();  // also when no reply started it
    if (dos_close(fd) != 0)
        code = MessageCode::transfer_end_error;
    return code == MessageCode::none ? 0 : fail_with(code);
}
