// The checksum file: one text record per write entry of the sector control table with its data
// sum, then the target's full checksum.
#include <cstring>

#include "app/exchanges.h"
#include "app/message_codes.h"
#include "app/result_record.h"
#include "app/state.h"
#include "platform/dosfile.h"

namespace {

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

int chksave()
{
    bool saved = true;
    SCW_CNT = 0;
    char sum[kParFileField];
    parfile_with_extension(sum, ".SUM");
    const int fd = dos_open(sum, DosOpen::create_text);
    if (fd < 0)
        return fail_with(MessageCode::checksum_file_not_saved);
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
            saved = false;
            break;
        }
    }
    // The full checksum closes the file, also after a failed entry record: "FULL:", eight hex
    // digits and a NUL, no line end.
    char full[14] = {'F', 'U', 'L', 'L', ':'};
    put_hex8(full + 5, static_cast<uint32_t>(FULLCHK));
    full[13] = '\0';
    if (!write_record(fd, full, sizeof full))
        saved = false;
    // The file's bytes reach the disk at the close: a failure there is a failed save too.
    if (dos_close(fd) != 0)
        saved = false;
    if (!saved)
        return fail_with(MessageCode::checksum_file_not_saved);
    record_sumfile(sum);
    return 0;
}
