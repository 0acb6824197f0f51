// Any bytes as the Intel HEX sources of the write-data file builder (menu item 5), through
// edit() with its name prompt answered by Enter from the keyboard script, and the real DOS file
// layer on a temporary drive C. A form feed (0x0C) separates source files, up to 8; a form feed
// in a HEX file is a bad byte either way. The builder either refuses the sources with code 5
// or builds the image; either way the file holds, byte for byte, what a plain reading of the same
// sources gives (record_model.h, placed here): the 0xFF pre-fill and every data record up to the
// one the builder stopped at.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/hexrec.h"
#include "app/state.h"
#include "app/wdata.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/record_model.h"
#include "support/files.h"

namespace {

constexpr char kSourceSeparator = '\x0C';
constexpr long kImageSize = kImageBlock * kImageBlocks;
// Segment base 0xFFFF x 16 + load offset 0xFFFF: the highest first byte of a record; a record
// that runs past its window wraps inside it, so its last byte is no higher.
constexpr long kHighestRecordByte = 0xFFFFL * 16 + 0xFFFF;

const fwtest::TempDir& drive_c()
{
    static const fwtest::TempDir dir;
    return dir;
}

int keyboard = -1;  // the write end of the pipe that is standard input

long file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Writes the sources S0.HEX, S1.HEX, ... and names them in HEXFILE as line 60 would; their texts.
std::vector<std::string> write_sources(const uint8_t* data, size_t size)
{
    std::vector<std::string> texts;
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    int row = 0;
    for (const char* from = text; row < kHexFiles; ++row) {
        const void* sep = std::memchr(from, kSourceSeparator, static_cast<size_t>(end - from));
        const char* to = sep ? static_cast<const char*>(sep) : end;
        const std::string name = "S" + std::to_string(row) + ".HEX";
        texts.emplace_back(from, to);
        fwtest::write_file(drive_c().file(name), texts.back());
        std::memcpy(HEXFILE[row], name.c_str(), name.size() + 1);
        if (!sep)
            break;
        from = to + 1;
    }
    count[6][0] = static_cast<uint8_t>(row < kHexFiles ? row + 1 : kHexFiles);
    return texts;
}

// A source as DOS text mode reads it: carriage returns dropped, a Ctrl-Z ends it.
std::string dos_text(const std::string& raw)
{
    std::string text;
    for (char c : raw) {
        if (c == '\x1A')
            break;
        if (c != '\r')
            text += c;
    }
    return text;
}

// Places the data of one record: under a segment base its bytes wrap at the end of the segment
// window, under a linear base they run on. The file between the pre-fill and a byte placed
// above it reads as zeros.
void place(const record_model::Record& r, int32_t segment, bool linear, std::vector<uint8_t>& image)
{
    for (int i = 0; i < r.count; ++i) {
        const uint32_t offset = linear ? r.offset + static_cast<uint32_t>(i) : (r.offset + i) & 0xFFFFu;
        const size_t address = static_cast<size_t>(segment) * 16 + offset;
        if (address >= image.size())
            image.resize(address + 1, 0x00);
        image[address] = r.data[i];
    }
}

// One source into the image, as far as it is read; false when it is refused.
bool model_source(const std::string& text, std::vector<uint8_t>& image)
{
    int32_t segment = 0;
    bool linear = false;
    size_t at = 0;
    for (;;) {
        for (;;) {  // between records: spaces and line ends
            if (at == text.size())
                return false;
            const char c = text[at++];
            if (c == ':')
                break;
            if (c != ' ' && c != '\n')
                return false;
        }
        const size_t line_end = std::min(text.find('\n', at), text.size());
        if (line_end - at > static_cast<size_t>(kRecordText))
            return false;
        const record_model::Record r =
            record_model::read(reinterpret_cast<const uint8_t*>(text.data()) + at, static_cast<int>(line_end - at));
        at = line_end < text.size() ? line_end + 1 : line_end;
        switch (r.kind) {
        case record_model::Kind::bad: return false;
        case record_model::Kind::end: return true;
        case record_model::Kind::skipped: break;
        case record_model::Kind::segment:
        case record_model::Kind::linear:
            segment = record_model::segment_of(r);
            linear = r.kind == record_model::Kind::linear && r.base != 0;
            break;
        case record_model::Kind::data: place(r, segment, linear, image); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_console();
    // The keyboard: a pipe that never ends, as a script that is still running.
    int fds[2];
    if (::pipe(fds) != 0)
        fuzz_fail("cannot make the keyboard pipe");
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    keyboard = fds[1];
    setenv("FWRITER_DRIVE_C", drive_c().path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_program_state();
    std::strcpy(EDITFILE, "C:\\IMAGE.BIN");
    std::strcpy(HEXDRV, "C:");
    const std::vector<std::string> texts = write_sources(data, size);
    const std::string image = drive_c().file("IMAGE.BIN");
    ::unlink(image.c_str());  // an image left longer by the last input would be kept as it is

    // Enter at the name prompt: the name of the parameter file, EDITFILE.
    fuzz_require(::write(keyboard, "\n", 1) == 1, "cannot type Enter");
    const int result = edit();

    fuzz_require(result == 0 || result == -1, "edit returned neither 0 nor -1 without an ESC");
    if (result == -1)
        fuzz_require(ERR == 5, "sources refused with a code other than 5");
    fuzz_require(std::strcmp(FILENAME, EDITFILE) == 0, "the empty name did not take EDITFILE");
    const long length = file_size(image);
    fuzz_require(length >= kImageSize, "the image is shorter than its pre-fill");
    fuzz_require(length <= kHighestRecordByte + 1, "the image reaches past the highest record address");
    fuzz_require(all_dos_handles_free("C:\\IMAGE.BIN"), "a file was left open");

    std::vector<uint8_t> want(static_cast<size_t>(kImageSize), 0xFF);
    bool refused = false;
    for (const std::string& text : texts)
        if (!model_source(dos_text(text), want)) {
            refused = true;
            break;
        }
    fuzz_require(refused == (result == -1), "the sources were refused, or accepted, against their text");
    const std::string got = fwtest::read_file(image);
    fuzz_require(got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0,
                 "the image is not the pre-fill with the records' bytes at their addresses");
    return 0;
}
