// Any bytes as the Intel HEX sources of the write-data file builder (menu item 5), through
// edit() with its name prompt answered by Enter from the keyboard script, and the real DOS file
// layer on a temporary drive C. A form feed (0x0C) separates source files, up to 8; a form feed
// in a HEX file is a bad byte either way. The builder either refuses the sources with code 5
// or builds the image; the image is the full 0xFF pre-fill and never reaches past the highest
// address a record can give.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/state.h"
#include "app/wdata.h"
#include "fuzz/fuzz_target.h"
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

// Writes the sources S0.HEX, S1.HEX, ... and names them in HEXFILE as line 60 would.
void write_sources(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    int row = 0;
    for (const char* from = text; row < kHexFiles; ++row) {
        const void* sep = std::memchr(from, kSourceSeparator, static_cast<size_t>(end - from));
        const char* to = sep ? static_cast<const char*>(sep) : end;
        const std::string name = "S" + std::to_string(row) + ".HEX";
        fwtest::write_file(drive_c().file(name), std::string(from, to));
        std::memcpy(HEXFILE[row], name.c_str(), name.size() + 1);
        if (!sep)
            break;
        from = to + 1;
    }
    count[6][0] = static_cast<uint8_t>(row < kHexFiles ? row + 1 : kHexFiles);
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
    write_sources(data, size);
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
    return 0;
}
