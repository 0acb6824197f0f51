// The target's full checksum: read, compare, and the checksum file.
#include <cstdio>
#include <cstring>

#include "app/exchanges.h"
#include "app/protocol.h"
#include "app/shell.h"
#include "app/state.h"
#include "line/rsintv.h"
#include "platform/dosfile.h"
#include "variant.h"

namespace {

constexpr int16_t kCodeReceiveError = 20;
constexpr int16_t kCodeSaveError = 34;
constexpr int16_t kCodeNoIndication = 35;
constexpr int16_t kCodeEscWhileReading = 39;
constexpr int16_t kCodeNoFullChecksumLine = 53;
constexpr int16_t kCodeEscWhileComparing = 54;

// The full-checksum indication: R_FCHK, then four bytes, most significant first, OR-ed into
// FULLCHK. CHKTIME bounds the whole indication; after a failure FULLCHK keeps the bytes that
// came.
int16_t indication(int16_t esc_code)
{
    uint8_t head = 0;
    switch (await_reply(CHKTIME, EscTest::first, head)) {
    case Awaited::esc: return esc_code;
    case Awaited::timeout: return kCodeNoIndication;
    case Awaited::byte: break;
    }
    if (head != R_FCHK) {
        rxflush();
        return kCodeReceiveError;
    }
    for (int k = 4;;) {
        if (rxcheck()) {
            const uint32_t b = static_cast<uint8_t>(rxreceive());
            FULLCHK = static_cast<int32_t>(static_cast<uint32_t>(FULLCHK) | b << (8 * (k - 1)));
            if (k == 1)
                return 0;
            --k;
        }
        if (timed_out(cnt30sec, CHKTIME))
            return kCodeNoIndication;
        if (esc_pressed())
            return esc_code;
    }
}

// "%08lX" of the PC program: eight upper-case hex digits.
void put_hex8(char* out, uint32_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 4) {
        const int n = static_cast<int>(value & 0xF);
        out[i] = static_cast<char>(n <= 9 ? n + 0x30 : (n - 9) + 0x40);
    }
}

bool write_record(int fd, const char* record, size_t n)
{
    return dos_write(fd, record, n) == static_cast<int>(n);
}

}  // namespace

int chkreq()
{
    begin_exchange();
    send_byte(C_FCHK);
    return end_exchange(indication(kCodeEscWhileReading));
}

int chkcmpr()
{
    cnt30sec = 0;
    rxflush();
    if (count[7][2] == 0) {  // no line 72: nothing is sent, the tick is not started
        ERR = kCodeNoFullChecksumLine;
        return -1;
    }
    timer_start();
    if constexpr (VARIANT_FCMP_FRAME) {
        const uint8_t suma[5] = {C_FCMP, static_cast<uint8_t>(FULLCHKSUM >> 24), static_cast<uint8_t>(FULLCHKSUM >> 16),
                                 static_cast<uint8_t>(FULLCHKSUM >> 8), static_cast<uint8_t>(FULLCHKSUM)};
        send_frame(suma, sizeof suma);
    } else {
        send_byte(C_FCHK);  // the target reports its checksum; the caller shows both
    }
    return end_exchange(indication(kCodeEscWhileComparing));
}

int chksave()
{
    int okf = 1;
    SCW_CNT = 0;
    char sum[kParFileField];
    parfile_with_extension(sum, ".SUM");
    const int fd = dos_open(sum, DosOpen::create_text);
    if (fd < 0) {
        ERR = kCodeSaveError;
        return -1;
    }
    // One record per write entry: "AAAAAAAA-EEEEEEEE:SSSSSSSS\n", CR LF in the file.
    for (; SCW_CNT < kTableEntries; ++SCW_CNT) {
        const tg_cw& entry = SCW_ADR[SCW_CNT];
        if (entry.cw_scw == 0)
            break;
        if (entry.cw_scw != 3)
            continue;
        char buf[27];
        put_hex8(buf, static_cast<uint32_t>(entry.cw_adr1));
        buf[8] = '-';
        put_hex8(buf + 9, static_cast<uint32_t>(entry.cw_adr2));
        buf[17] = ':';
        put_hex8(buf + 18, static_cast<uint32_t>(entry.cw_chk));
        buf[26] = '\n';
        if (!write_record(fd, buf, sizeof buf)) {
            ERR = kCodeSaveError;
            okf = 0;
            break;
        }
    }
    // The full checksum closes the file, also after a failed entry record: "FULL:", eight hex
    // digits and a NUL, no line end.
    char full[14] = {'F', 'U', 'L', 'L', ':'};
    put_hex8(full + 5, static_cast<uint32_t>(FULLCHK));
    full[13] = '\0';
    if (!write_record(fd, full, sizeof full)) {
        ERR = kCodeSaveError;
        okf = 0;
    }
    // The file's bytes reach the disk at the close: a failure there is a failed save too.
    if (dos_close(fd) != 0) {
        ERR = kCodeSaveError;
        okf = 0;
    }
    return okf == 1 ? 0 : -1;
}
