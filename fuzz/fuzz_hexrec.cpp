// Any bytes as the record lines of one source file, each line (without its line feed, at most
// the builder's record field) handed to the record reader in a buffer of exactly its length, so
// that a read or a write past the record text is caught. The segment base carries from line to
// line as it does within a source file. What the reader decodes (the kind, the count, the
// address, every data byte, the new segment base) must be what a plain reading of the same text
// by the format's rules gives (record_model.h).
#include <cstring>
#include <memory>

#include "app/hexrec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/record_model.h"

namespace {

constexpr int32_t kUntouchedAddr = -7;
constexpr int16_t kUntouchedLen = -7;

using record_model::Kind;

// The result, the data and the segment base against the plain reading of the text.
void check_against_model(const HexReader& hex, const record_model::Record& want, int result, const uint8_t* buf,
                         int16_t blen, int32_t pa_before, bool linear_before)
{
    const int want_result = want.kind == Kind::bad ? -1 : want.kind == Kind::data ? 1 : want.kind == Kind::end ? 2 : 0;
    fuzz_require(result == want_result, "the record's kind is not the one its text gives");
    if (want.kind == Kind::segment || want.kind == Kind::linear) {
        fuzz_require(hex.pa == record_model::segment_of(want), "the segment base is not the one the record gives");
        fuzz_require(hex.pa_linear == (want.kind == Kind::linear && want.base != 0),
                     "the base's kind is not the record's");
        return;
    }
    fuzz_require(hex.pa == pa_before && hex.pa_linear == linear_before, "the base changed without an address record");
    if (want.kind != Kind::data)
        return;
    fuzz_require(blen == want.count, "the count is not the record's");
    fuzz_require(hex.lad == want.offset, "the load offset is not the record's");
    for (int i = 0; i < want.count; ++i)
        fuzz_require(buf[i] == want.data[i], "a data byte is not the one its two digits give");
}

void decode_line(HexReader& hex, const uint8_t* text, int tlen)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(tlen)]);
    std::memcpy(buf.get(), text, static_cast<size_t>(tlen));
    const int32_t pa_before = hex.pa;
    const bool linear_before = hex.pa_linear;
    const record_model::Record want = record_model::read(text, tlen);
    int32_t addr = kUntouchedAddr;
    int16_t blen = kUntouchedLen;

    const int result = hex.get_rec(buf.get(), &addr, &blen, tlen);
    check_against_model(hex, want, result, buf.get(), blen, pa_before, linear_before);

    fuzz_require(result >= -1 && result <= 2, "get_rec returned an unknown result");
    fuzz_require(hex.pa >= 0 && hex.pa <= 0xFFFF, "the segment base left 16 bits");
    if (result != 0)
        fuzz_require(hex.pa == pa_before, "the segment base changed without an address record");
    if (result != 1) {
        fuzz_require(hex.lad == 0, "lad not 0 after a record that is not data");
        fuzz_require(addr == kUntouchedAddr && blen == kUntouchedLen,
                     "addr or blen changed by a record that is not data");
        return;
    }
    fuzz_require(blen >= 0 && blen <= 16, "a data record of more than 16 bytes");
    fuzz_require(tlen >= 8 + 2 * blen, "a data record decoded from a text shorter than its count");
    fuzz_require(hex.lad >= 0 && hex.lad <= 0xFFFF, "a load offset outside its segment window");
    fuzz_require(addr == hex.pa * 16 + hex.lad, "the address is not segment base x 16 + load offset");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HexReader hex;
    const uint8_t* end = data + size;
    for (const uint8_t* line = data; line < end;) {
        const void* lf = std::memchr(line, '\n', static_cast<size_t>(end - line));
        const uint8_t* line_end = lf ? static_cast<const uint8_t*>(lf) : end;
        const size_t length = static_cast<size_t>(line_end - line);
        decode_line(hex, line, static_cast<int>(length < kRecordText ? length : kRecordText));
        line = line_end + 1;
    }
    return 0;
}
