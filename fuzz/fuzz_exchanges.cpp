// Any bytes from the target, at any times, during each exchange with it: the write-mode request,
// the designation, the erase, the block transfer, the full-checksum read and its comparison.
// The tick is the script's (fuzz/scripted_line.h): no clock, no line, the same run every time.
//
// Input: byte 0 picks the exchange, bytes 1 to 4 its settings, byte 5 how many stale bytes
// (lying in the receive buffer before the exchange) follow it, then (ticks, byte) pairs.
//
// Checked after every run: the outcome is 0 or -1 with a code the exchange can end with (never an
// ESC code: no key is pressed), the tick is stopped, no stale byte was taken, the frame sent is
// exactly the command (the blocks hold the write-data file's bytes, 0xFF past its end, and the
// sum), a success took exactly the reply that makes one, and a reply that is right and in time
// is a success.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/exchanges.h"
#include "app/keytest.h"
#include "app/protocol.h"
#include "app/state.h"
#include "app/wmode.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scripted_line.h"
#include "support/files.h"
#include "variant.h"

namespace {

constexpr int32_t kLimit = 150;  // every time-out of the run, in ticks
constexpr size_t kFileSize = 5000;

enum Exchange { kDemand, kDesignation, kErase, kBlocks, kFullRead, kFullCompare, kExchanges };

const fwtest::TempDir& drive_a()
{
    static const fwtest::TempDir dir;
    return dir;
}

uint8_t file_byte(size_t offset)
{
    return offset < kFileSize ? static_cast<uint8_t>(offset * 7 + 3) : 0xFF;
}

struct Run {
    Exchange exchange;
    uint8_t a, b, c, d;
    std::vector<uint8_t> stale;
    std::vector<ScriptedReply> replies;
};

Run parse(const uint8_t* data, size_t size)
{
    Run run{};
    uint8_t head[6] = {};
    std::memcpy(head, data, size < 6 ? size : 6);
    run.exchange = static_cast<Exchange>(head[0] % kExchanges);
    run.a = head[1], run.b = head[2], run.c = head[3], run.d = head[4];
    size_t at = 6;
    for (int n = head[5] % 4; n > 0 && at < size; --n)
        run.stale.push_back(data[at++]);
    for (; at + 1 < size; at += 2)
        run.replies.push_back({data[at], data[at + 1]});
    return run;
}

// Tick at which reply i arrives (as the scripted line counts).
uint64_t arrival(const Run& run, size_t i)
{
    uint64_t at = 1;
    for (size_t k = 0; k <= i; ++k)
        at += run.replies[k].after_ticks;
    return at;
}

// The first `n` replies are `bytes` and the last of them is there by tick `by`.
bool replies_are(const Run& run, std::initializer_list<uint8_t> bytes, uint64_t from, uint64_t by)
{
    if (run.replies.size() < bytes.size())
        return false;
    size_t i = 0;
    for (uint8_t b : bytes)
        if (run.replies[i++].byte != b)
            return false;
    return arrival(run, 0) >= from && arrival(run, bytes.size() - 1) <= by;
}

bool is_one_of(int code, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

void require_outcome(int result, std::initializer_list<int> codes)
{
    fuzz_require(result == 0 || result == -1, "an exchange returned neither 0 nor -1");
    if (result == -1)
        fuzz_require(is_one_of(ERR, codes), "an exchange failed with a code it cannot end with");
}

void require_sent(std::initializer_list<uint8_t> frame)
{
    fuzz_require(scripted_line_log().sent == std::vector<uint8_t>(frame), "the frame sent is not the command");
}

void run_demand(const Run& run)
{
    TXTIME = static_cast<int16_t>(1 + run.a % 16);
    const int result = demand();
    require_outcome(result, {18});
    const ScriptedLineLog& log = scripted_line_log();
    for (uint8_t b : log.sent)
        fuzz_require(b == C_WMODE || (VARIANT.WMODE_TRIPLE && (b == 0x55 || b == 0xFF)),
                     "the write-mode request sent another byte");
    fuzz_require(DEF.load() == 1, "DEF is not 1 after the request");
    size_t first_ack = run.replies.size();
    for (size_t i = 0; i < run.replies.size() && first_ack == run.replies.size(); ++i)
        if (run.replies[i].byte == R_WMACK)
            first_ack = i;
    if (result == 0)
        fuzz_require(log.replies_taken == first_ack + 1, "the request succeeded without taking the first ACK");
    if (first_ack < run.replies.size() && arrival(run, first_ack) < kLimit)
        fuzz_require(result == 0, "an ACK in time did not end the request");
}

void run_designation(const Run& run)
{
    SCTFLG = run.a & 1;
    SCW_CNT = 0;
    SCW_ADR[0] = {1, 1 + run.b % 7, 0, 0};
    const uint8_t code = SCTFLG ? 3 : static_cast<uint8_t>(SCW_ADR[0].cw_adr1);
    const int result = sectreq();
    require_outcome(result, {20, 28, 32});
    require_sent({C_SECT, code});
    fuzz_require(SECTOR == code, "SECTOR is not the code designated");
    if (result == 0)
        fuzz_require(replies_are(run, {R_SECT, code}, 0, ~0ull) && scripted_line_log().replies_taken == 2,
                     "a designation succeeded without its ACK and echo");
    if (replies_are(run, {R_SECT, code}, 0, kLimit - 1))
        fuzz_require(result == 0, "an ACK and echo in time did not end the designation");
}

void run_erase(const Run& run)
{
    TXDELY = 0;  // the pause is the tick's alone, no reply moves it
    const uint32_t address = (static_cast<uint32_t>(run.a) << 16 | run.b << 8 | run.c) & 0x1FFFFF;
    const uint16_t value = static_cast<uint16_t>(run.d << 8 | run.a);
    SCW_CNT = 0;
    SCW_ADR[0] = {2, static_cast<int32_t>(address), value, 0};
    const int result = clrreq();
    require_outcome(result, {15, 20, 29, 30, 33, 47});
    require_sent({C_ERASE, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    if (result == 0)
        fuzz_require(replies_are(run, {R_ERASED}, 0, ~0ull) && scripted_line_log().replies_taken == 1,
                     "an erase succeeded without its completion");
    if (replies_are(run, {R_ERASED}, 0, kLimit - 1))
        fuzz_require(result == 0, "a completion in time did not end the erase");
}

void run_blocks(const Run& run)
{
    SECTOR = static_cast<int8_t>(1 + run.a % 7);
    const int32_t sectsize = 128 << (SECTOR - 1);
    const int32_t first = (run.b << 8 | run.c) % 6000;
    const int32_t span = 1 + run.d * 16;
    SCW_CNT = 0;
    SCW_ADR[0] = {3, first, first + span, 0};
    const int32_t blocks = (span + sectsize - 1) / sectsize;
    const int result = sndb();
    require_outcome(result, {8, 9, 10, 11, 12, 15, 19, 20, 22, 25, 29, 30, 31});

    // The blocks as sent: head, address, sectsize bytes of the file; then maybe the end frame.
    const std::vector<uint8_t>& sent = scripted_line_log().sent;
    const size_t frame = 4 + static_cast<size_t>(sectsize);
    const size_t sent_blocks = sent.size() / frame;
    const bool end_sent = sent.size() % frame == 5;
    fuzz_require(sent.size() % frame == 0 || end_sent, "the transfer sent a broken frame");
    fuzz_require(sent_blocks <= static_cast<size_t>(blocks), "the transfer sent more blocks than the range takes");
    uint32_t sum = 0;
    for (size_t k = 0; k < sent_blocks; ++k) {
        const uint8_t* block = sent.data() + k * frame;
        const uint32_t address = static_cast<uint32_t>(first) + static_cast<uint32_t>(k * sectsize);
        fuzz_require(block[0] == C_BLOCK && block[1] == static_cast<uint8_t>(address >> 16) &&
                         block[2] == static_cast<uint8_t>(address >> 8) && block[3] == static_cast<uint8_t>(address),
                     "a block head is not 83 and its address");
        for (int32_t i = 0; i < sectsize; ++i) {
            fuzz_require(block[4 + i] == file_byte(address + i), "a block does not hold the write-data file's bytes");
            sum += block[4 + i];
        }
    }
    fuzz_require(static_cast<uint32_t>(SCW_ADR[0].cw_chk) == sum && txa == sum,
                 "cw_chk is not the sum of the data sent");
    fuzz_require(txaddr == first + static_cast<int32_t>(sent_blocks) * sectsize, "txaddr is not the next block's");
    if (end_sent) {
        fuzz_require(sent_blocks == static_cast<size_t>(blocks), "the end frame came before the last block");
        const uint8_t* end = sent.data() + sent_blocks * frame;
        fuzz_require(end[0] == C_END && end[1] == static_cast<uint8_t>(sum >> 24) &&
                         end[2] == static_cast<uint8_t>(sum >> 16) && end[3] == static_cast<uint8_t>(sum >> 8) &&
                         end[4] == static_cast<uint8_t>(sum),
                     "the end frame is not 84 and the sum");
    }
    if (result == 0)
        fuzz_require(end_sent && replies_are(run, {R_WREND}, 0, ~0ull) && scripted_line_log().replies_taken == 1,
                     "a transfer succeeded without its end frame and completion");
    // One tick passes at each block's look for a report; a completion after the last look and
    // in time is a success.
    if (replies_are(run, {R_WREND}, static_cast<uint64_t>(blocks), static_cast<uint64_t>(blocks) + kLimit - 1))
        fuzz_require(result == 0, "a completion in time did not end the transfer");
}

void run_full_checksum(const Run& run, bool compare)
{
    count[7][2] = compare ? run.a & 1 : 0;
    FULLCHKSUM = static_cast<uint32_t>(run.b) << 24 | run.c << 16 | run.d << 8 | run.a;
    FULLCHK = 0;
    const int result = compare ? chkcmpr() : chkreq();
    if (compare && count[7][2] == 0) {
        fuzz_require(result == -1 && ERR == 53 && scripted_line_log().sent.empty(),
                     "a comparison without line 72 did not end with 53 and nothing sent");
        return;
    }
    require_outcome(result, {20, 35});
    if (compare && VARIANT.FCMP_FRAME)
        require_sent({C_FCMP, static_cast<uint8_t>(FULLCHKSUM >> 24), static_cast<uint8_t>(FULLCHKSUM >> 16),
                      static_cast<uint8_t>(FULLCHKSUM >> 8), static_cast<uint8_t>(FULLCHKSUM)});
    else
        require_sent({C_FCHK});
    if (result == 0) {
        fuzz_require(run.replies.size() >= 5 && run.replies[0].byte == R_FCHK && scripted_line_log().replies_taken == 5,
                     "a full checksum succeeded without the head and four bytes");
        const uint32_t expected = static_cast<uint32_t>(run.replies[1].byte) << 24 | run.replies[2].byte << 16 |
                                  run.replies[3].byte << 8 | run.replies[4].byte;
        fuzz_require(static_cast<uint32_t>(FULLCHK) == expected, "FULLCHK is not the four bytes reported");
    }
    if (run.replies.size() >= 5 && run.replies[0].byte == R_FCHK && arrival(run, 4) < kLimit)
        fuzz_require(result == 0, "a full checksum in time did not end the exchange");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_console();
    // The exchanges test for ESC in every pass of their waits; the console must not idle there,
    // the script's tick is the only time.
    static const KeyTestsWithoutIdle keys;
    setenv("FWRITER_DRIVE_A", drive_a().path().c_str(), 1);
    std::string image(kFileSize, '\0');
    for (size_t i = 0; i < kFileSize; ++i)
        image[i] = static_cast<char>(file_byte(i));
    drive_a().write("IMAGE.BIN", image);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_program_state();
    std::strcpy(FILENAME, "A:\\IMAGE.BIN");
    ACKTIME = SECTTIME = CLRTIME = ENDTIME = CHKTIME = kLimit;
    const Run run = parse(data, size);
    scripted_line_reset(run.stale, run.replies);
    switch (run.exchange) {
    case kDemand: run_demand(run); break;
    case kDesignation: run_designation(run); break;
    case kErase: run_erase(run); break;
    case kBlocks: run_blocks(run); break;
    case kFullRead: run_full_checksum(run, false); break;
    case kFullCompare: run_full_checksum(run, true); break;
    case kExchanges: break;
    }
    const ScriptedLineLog& log = scripted_line_log();
    fuzz_require(!log.timer_running, "the tick still runs after the exchange");
    fuzz_require(log.stale_taken == 0, "a byte from before the exchange was taken");
    fuzz_require(all_dos_handles_free("A:\\IMAGE.BIN"), "the exchange left a file open");
    return 0;
}
