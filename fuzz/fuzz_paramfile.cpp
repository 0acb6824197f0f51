// Any bytes as a parameter file, through the reader of one deliverable (its limits come with
// its settings header) and the real DOS file layer. The reader either refuses the file with
// code 17 or 23 or accepts it; whatever it accepted on the way lies within the line rules, and
// no text field runs past its end.
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/shell.h"
#include "app/state.h"
#include "fuzz/fuzz_target.h"
#include "support/files.h"
#include "variant.h"

namespace {

// The directory is made on the first call and the same one is returned afterwards, so the path
// given to the environment at start and the file written in every run agree.
const fwtest::TempDir& drive_a()
{
    static const fwtest::TempDir dir;
    return dir;
}

// strnlen stops at size, so a field with no terminator gives exactly size and fails, without a
// read past the field.
bool terminated_within(const char* field, size_t size)
{
    return ::strnlen(field, size) < size;
}

bool in_range(long v, long low, long high)
{
    return v >= low && v <= high;
}

int lines_of(int number)
{
    return count[number / 10][number % 10];
}

void check_text_fields()
{
    fuzz_require(terminated_within(EDITFILE, kPathField), "EDITFILE runs past its field");
    fuzz_require(terminated_within(FILENAME, kPathField), "FILENAME runs past its field");
    fuzz_require(terminated_within(HEXDRV, kPathField), "HEXDRV runs past its field");
    for (int row = 0; row < kHexFiles; ++row) {
        const char* name = HEXFILE[row];
        fuzz_require(terminated_within(name, kHexFileField), "a HEXFILE row runs past its field");
        const size_t length = std::strlen(name);
        if (row < lines_of(60))
            fuzz_require(length >= 5 && length <= 12 && std::strcmp(name + length - 4, ".HEX") == 0,
                         "an accepted line 60 is not stored as 1 to 8 characters and .HEX");
        else
            fuzz_require(length == 0, "a HEXFILE row is filled beyond the lines 60 accepted");
    }
}

void check_counters()
{
    struct Limit {
        int number;
        int lines;
    } limits[] = {{20, 1}, {21, 1}, {22, 1}, {23, 1}, {30, 1}, {31, 1}, {50, 1}, {51, 1}, {52, 1},
                  {53, 1}, {54, 1}, {60, 8}, {61, 1}, {62, 8}, {63, 8}, {70, 1}, {71, 1}, {72, 8}};
    int counted = 0;
    for (const Limit& l : limits) {
        fuzz_require(lines_of(l.number) <= l.lines, "a line accepted more often than allowed");
        counted += lines_of(l.number);
    }
    // Counts are unsigned, so a count in a cell that the table does not list makes this sum larger
    // than the listed one.
    int all = 0;
    for (const auto& row : count)
        for (uint8_t n : row)
            all += n;
    fuzz_require(all == counted, "a line number outside the table was counted");
    fuzz_require(SCW_CNT == lines_of(61) + lines_of(62) + lines_of(63),
                 "SCW_CNT differs from the table lines accepted");
}

void check_sector_table()
{
    const long max_addr = VARIANT.MAX_ADDR;
    for (int i = 0; i < kTableEntries; ++i) {
        const tg_cw& e = SCW_ADR[i];
        if (i >= SCW_CNT) {
            fuzz_require(e.cw_scw == 0, "a table entry beyond SCW_CNT has a kind");
            continue;
        }
        switch (e.cw_scw) {
        case 1: fuzz_require(in_range(e.cw_adr1, 1, 7), "a size code outside 1 to 7"); break;
        // For an erase, cw_adr2 is no address but a nonzero 16-bit value, so it has its own range.
        case 2:
            fuzz_require(in_range(e.cw_adr1, 0, max_addr) && in_range(e.cw_adr2, 1, 0xFFFF),
                         "an erase entry outside its ranges");
            break;
        case 3:
            // The comparison is strict: a range whose two addresses are equal fails.
            fuzz_require(in_range(e.cw_adr1, 0, max_addr) && in_range(e.cw_adr2, 0, max_addr) && e.cw_adr1 < e.cw_adr2,
                         "a write range outside its limits");
            break;
        default: fuzz_fail("a table entry below SCW_CNT without a kind");
        }
    }
}

// The line's settings as they stand.
struct LineNow {
    // The initializers read the globals when an object is made, so each LineNow{} is a fresh
    // snapshot.
    int32_t bits_per_second = BAUDRATE;
    int16_t parity = PARITY;
    float stop_bits = STOPBIT;
    int16_t bit_length = BITLENGTH;
    bool operator==(const LineNow&) const = default;
};

// A setting is stored only from a line that passed its range check; the line's settings reach
// the line only from a file accepted whole.
void check_settings(bool accepted, const LineNow& line_before)
{
    if (accepted) {
        fuzz_require(in_range(BAUDRATE, 75, VARIANT.MAX_BAUD), "BAUDRATE out of range");
        fuzz_require(PARITY == 0 || PARITY == 1 || PARITY == 3, "PARITY not 0, 1 or 3");
        fuzz_require(STOPBIT == 1.0f || STOPBIT == 1.5f || STOPBIT == 2.0f, "STOPBIT not 1, 1.5 or 2");
        fuzz_require(VARIANT.BITLENGTH_CODED ? in_range(BITLENGTH, 0, 3) : in_range(BITLENGTH, 5, 8),
                     "BITLENGTH out of range");
    } else {
        fuzz_require(LineNow{} == line_before, "a refused file's line settings reached the line");
    }
    // Checked after a refusal too, so the value that stands before any line is read must also lie
    // in range.
    fuzz_require(in_range(TXTIME, 1, 1000), "TXTIME out of range");
    if (lines_of(31))
        fuzz_require(in_range(TXDELY, 1, 1800000), "TXDELY out of range");
    for (int32_t t : {ACKTIME, ENDTIME, SECTTIME, CLRTIME, CHKTIME})
        fuzz_require(in_range(t, 1, 1800000), "a time-out out of range");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_console();
    setenv("FWRITER_DRIVE_A", drive_a().path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs share one process and its globals; without the reset, the line counts and table entries
    // of one input would carry into the next.
    reset_program_state();
    std::strcpy(PARFILE, "A:FUZZ.DAT");
    // The explicit size keeps zero bytes in the input, where a plain C string would end at the
    // first one.
    fwtest::write_file(drive_a().file("FUZZ.DAT"), std::string(reinterpret_cast<const char*>(data), size));

    // Taken after the reset and before the reader runs, so a refused file can be compared with the
    // settings that stood before it.
    const LineNow line_before;
    const int result = paramtext();

    fuzz_require(result == 0 || result == -1, "paramtext returned neither 0 nor -1");
    if (result == 0) {
        fuzz_require(ERR == 0, "an accepted file set a message code");
        fuzz_require(lines_of(20) && lines_of(21) && lines_of(22) && lines_of(23),
                     "a file without all four line settings was accepted");
    } else {
        fuzz_require(ERR == 17 || ERR == 23, "a refused file with a code other than 17 or 23");
    }
    // These checks also run after a refusal, because lines accepted before the bad one have
    // already been stored.
    check_text_fields();
    check_counters();
    check_sector_table();
    check_settings(result == 0, line_before);
    fuzz_require(all_dos_handles_free("A:FUZZ.DAT"), "the parameter file was left open");
    return 0;
}
