// The write-data file builder: menu item 5.
#include "app/wdata.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/hexrec.h"
#include "app/keytest.h"
#include "app/message_codes.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/dosfile.h"

namespace {

constexpr int kPathText = 32;  // a source path: 31 characters and the NUL
constexpr int32_t kSegmentWindow = 0x10000;

// After a data record the keys are looked at once a millisecond at most: an operator's ESC is
// seen as soon, and a megabyte of records is not slowed by a key test each. The clock itself is
// read every 16th record only.
class RecordKeyTest {
public:
    bool esc_after_data_record()
    {
        if (++records_ % 16 != 0)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(1))
            return false;
        last_ = now;
        return esc_pressed();
    }

private:
    unsigned records_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The outcome of one source file.
enum class Source { done, missing, bad, escape };

bool write_at(int file, long offset, const uint8_t* bytes, int n)
{
    return dos_seek(file, offset) == offset && dos_write(file, bytes, static_cast<size_t>(n)) == n;
}

// Places a data record: bytes that run past offset 0xFFFF of a segment window continue at the
// start of the same window; under a linear base they run on into the next 64 Kbytes.
bool place(int file, const HexReader& hex, uint8_t* buf, int32_t addr, int16_t blen)
{
    const int32_t lad2 = hex.lad + blen;
    if (lad2 <= kSegmentWindow || hex.pa_linear)
        return write_at(file, addr, buf, blen);
    const int len2 = static_cast<int>(lad2 - kSegmentWindow);
    if (!write_at(file, addr, buf, blen - len2))
        return false;
    std::memmove(buf, buf + (blen - len2), static_cast<size_t>(len2));
    return write_at(file, static_cast<long>(hex.pa) * 16, buf, len2);
}

// Reads one source file record by record into the image, up to its end-of-file record.
Source read_source(int image, int src, RecordKeyTest& keys)
{
    HexReader hex;
    uint8_t buf[kRecordText];
    for (;;) {
        // Between records only spaces and line ends; the file must not end before its
        // end-of-file record.
        uint8_t bufc = 0;
        for (;;) {
            const int r = dos_read(src, &bufc, 1);
            if (r != 1)
                return Source::bad;
            if (bufc == ':')
                break;
            if (bufc != ' ' && bufc != '\n')
                return Source::bad;
        }
        // The record text up to the line end (or the end of the file); a line longer than
        // the record field is refused.
        int n = 0;
        for (;;) {
            const int r = dos_read(src, &bufc, 1);
            if (r < 0)
                return Source::bad;
            if (r == 0 || bufc == '\n')
                break;
            if (n == kRecordText)
                return Source::bad;
            buf[n++] = bufc;
        }
        int32_t addr = 0;
        int16_t blen = 0;
        const int kind = hex.get_rec(buf, &addr, &blen, n);
        if (kind < 0)
            return Source::bad;
        if (kind == 0)
            continue;
        if (kind == 1) {
            if (!place(image, hex, buf, addr, blen))
                return Source::bad;
            if (keys.esc_after_data_record())
                return Source::escape;
            continue;
        }
        return esc_pressed() ? Source::escape : Source::done;  // the end-of-file record
    }
}

}  // namespace

int finit()
{
    const KeyTestsWithoutIdle keys;
    const int file = dos_open(FILENAME, DosOpen::write_create);
    if (file < 0)
        return -1;
    uint8_t buf[kImageBlock];
    std::memset(buf, 0xFF, sizeof buf);
    for (long i = 0; i < kImageBlocks; ++i) {
        if (esc_pressed())
            return dos_close(file) == 0 ? 1 : -1;
        if (dos_write(file, buf, sizeof buf) != static_cast<int>(sizeof buf)) {
            dos_close(file);
            return -1;
        }
    }
    return dos_close(file) == 0 ? 0 : -1;
}

int edit()
{
    if (count[6][0] == 0)
        return fail_with(MessageCode::source_file_not_found);
    crt(MessageCode::write_data_name_entry);
    if (fnamein(FILENAME) == -1) {
        crt(MessageCode::esc_at_write_data_name);
        return 1;
    }
    if (FILENAME[0] == '\0')
        std::memcpy(FILENAME, EDITFILE, sizeof FILENAME);

    crt(MessageCode::editing_data);
    const KeyTestsWithoutIdle keys;
    const int filled = finit();
    if (filled != 0)
        return fail_with(filled == 1 ? MessageCode::esc_while_making_write_data : MessageCode::write_data_not_made);
    const int image = dos_open(FILENAME, DosOpen::read_write_binary);
    if (image < 0)
        return fail_with(MessageCode::write_data_not_made);
    RecordKeyTest record_keys;
    for (int op = 0; op < kHexFiles && HEXFILE[op][0] != '\0'; ++op) {
        char fname[kPathText];
        const int len = std::snprintf(fname, sizeof fname, "%s\\%.*s", HEXDRV, kHexFileField - 1, HEXFILE[op]);
        const int src = (len < 0 || len >= kPathText) ? -1 : dos_open(fname, DosOpen::read_text);
        if (src < 0) {
            dos_close(image);
            return fail_with(MessageCode::source_file_not_found);
        }
        const Source got = read_source(image, src, record_keys);
        dos_close(src);
        if (got != Source::done) {
            dos_close(image);
            return fail_with(got == Source::escape ? MessageCode::esc_while_making_write_data
                                                   : MessageCode::write_data_not_made);
        }
    }
    // The image reaches the disk only when the close succeeds; a failed close is a failed write.
    if (dos_close(image) != 0)
        return fail_with(MessageCode::write_data_not_made);
    return 0;
}
