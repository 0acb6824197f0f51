// DOS paths, text mode, open modes, the handle table and the write cache against real files.
#include "platform/dosfile.h"
#include "platform/restore.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_host(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A temporary tree: drive C and drive A are folders of it, the current directory another one.
class DosFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.path();
        fs::create_directories(root_ / "c" / "FLASH");
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "cwd" / "Sub");
        write_host(root_ / "c" / "FLASH" / "Prog1.Hex", ":00000001FF\r\n");
        write_host(root_ / "cwd" / "Data.Bin", "x");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        setenv("FWRITER_DRIVE_C", (root_ / "c").c_str(), 1);
        setenv("FWRITER_DRIVE_A", (root_.string() + "/a/").c_str(), 1);
        unsetenv("FWRITER_DRIVE_D");
    }
    void TearDown() override
    {
        fs::current_path(old_cwd_);
        unsetenv("FWRITER_DRIVE_C");
        unsetenv("FWRITER_DRIVE_A");
        unsetenv("FWRITER_APPEND");
    }
    fwtest::TempDir tmp_;
    fs::path root_;
    fs::path old_cwd_;
};

TEST_F(DosFileTest, PathsMapToDriveFoldersCaseBlindAndStayInsideTheDrive)
{
    const std::string c = (root_ / "c").string();
    const std::string prog = c + "/FLASH/Prog1.Hex";
    struct Case {
        const char* dos;
        std::string host;
    } cases[] = {
        {"C:\\FLASH\\PROG1.HEX", prog},
        {"c:\\flash\\prog1.hex", prog},
        {"C:FLASH\\PROG1.HEX", prog},
        {"C:/FLASH//PROG1.HEX", prog},
        {"C:\\FLASH\\.\\PROG1.HEX", prog},
        {"C:\\FLASH\\NEW.HEX", c + "/FLASH/NEW.HEX"},      // a new name keeps its case
        {"C:\\NODIR\\prog1.hex", c + "/NODIR/prog1.hex"},  // nothing below a missing folder
        {"C:\\NODIR\\..\\flash\\prog1.hex", prog},         // found again after the "..""
        {"C:\\..\\..\\FLASH\\PROG1.HEX", prog},            // ".." stops at the drive root
        {"C:\\FLASH\\..\\..\\..\\X", c + "/X"},
        {"C:\\", c},
        {"C:", c},
        {"a:\\CHAR", root_.string() + "/a/CHAR"},  // trailing slash of the drive folder
        {"D:\\DATA.BIN", "Data.Bin"},              // drive without a folder: the current one
        {"DATA.BIN", "Data.Bin"},
        {"\\data.bin", "Data.Bin"},
        {"..\\..\\DATA.BIN", "Data.Bin"},
        {"sub\\NEW", "Sub/NEW"},
        {"", "."},
    };
    for (const Case& k : cases)
        EXPECT_EQ(dos_host_path(k.dos), k.host) << "DOS path " << k.dos;
}

TEST_F(DosFileTest, OpensAFileWhateverTheCaseOfItsPath)
{
    int h = dos_open("c:\\flash\\PROG1.hex", DosOpen::read_binary);
    ASSERT_GE(h, 0);
    char b[32];
    EXPECT_EQ(dos_read(h, b, sizeof b), 13);
    EXPECT_EQ(dos_close(h), 0);
}

// FWRITER_APPEND: a file named without a drive letter that the current directory lacks is read
// from there (the current directory's own file first); what is made is made in the current
// directory, and a name with a drive letter never looks there.
TEST_F(DosFileTest, AppendFolderLendsFilesNamedWithoutADrive)
{
    fs::create_directories(root_ / "shared" / "Prog");
    write_host(root_ / "shared" / "IMAGE.BIN", "shared");
    write_host(root_ / "shared" / "Prog" / "P1.HEX", "hex");
    write_host(root_ / "shared" / "DATA.BIN", "not this one");
    setenv("FWRITER_APPEND", (root_ / "shared").c_str(), 1);
    struct Case {
        const char* dos;
        DosOpen mode;
        std::string read;  // what the handle reads; empty: the open fails
    } cases[] = {
        {"IMAGE.BIN", DosOpen::read_binary, "shared"},
        {"image.bin", DosOpen::read_text, "shared"},
        {"PROG\\P1.HEX", DosOpen::read_text, "hex"},
        {"\\PROG\\P1.HEX", DosOpen::read_binary, "hex"},
        {"DATA.BIN", DosOpen::read_binary, "x"},  // the current directory's own
        {"D:IMAGE.BIN", DosOpen::read_binary, ""},
        {"C:\\IMAGE.BIN", DosOpen::read_binary, ""},
        {"MISSING.BIN", DosOpen::read_binary, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dos);
        const int h = dos_open(k.dos, k.mode);
        if (k.read.empty()) {
            EXPECT_EQ(h, -1);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_GE(h, 0);
        char b[32];
        EXPECT_EQ(std::string(b, static_cast<size_t>(std::max(dos_read(h, b, sizeof b), 0))), k.read);
        EXPECT_EQ(dos_close(h), 0);
    }
    const int made = dos_open("IMAGE.BIN", DosOpen::create_text);
    ASSERT_GE(made, 0);
    EXPECT_EQ(dos_write(made, "own", 3), 3);
    EXPECT_EQ(dos_close(made), 0);
    EXPECT_EQ(read_host(root_ / "cwd" / "IMAGE.BIN"), "own");
    EXPECT_EQ(read_host(root_ / "shared" / "IMAGE.BIN"), "shared");
    unsetenv("FWRITER_APPEND");
    EXPECT_EQ(dos_open("PROG\\P1.HEX", DosOpen::read_text), -1);
}

// Text reading drops CR and ends at Ctrl-Z, one byte at a time or in bulk, also where the
// file is larger than any internal buffer.
TEST_F(DosFileTest, TextReadingDropsCarriageReturnsAndEndsAtCtrlZ)
{
    std::string big;
    std::string big_expected;
    for (int i = 0; i < 30000; ++i) {
        big += "ab\r\n\r";
        big_expected += "ab\n";
    }
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a\r\nb\r\r\nc\x1a"
         "after\n",
         "a\nb\nc"},
        {"\x1a"
         "all hidden",
         ""},
        {"no end mark\r", "no end mark"},
        {"", ""},
        {big + "z\x1aq", big_expected + "z"},
    };
    for (const Case& k : cases) {
        write_host(root_ / "cwd" / "T.TXT", k.bytes);
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
            int h = dos_open("T.TXT", DosOpen::read_text);
            ASSERT_GE(h, 0);
            std::string got;
            std::vector<char> b(chunk);
            int n;
            while ((n = dos_read(h, b.data(), chunk)) > 0)
                got.append(b.data(), static_cast<size_t>(n));
            EXPECT_EQ(n, 0);
            EXPECT_EQ(dos_read(h, b.data(), chunk), 0) << "the end stays the end";
            EXPECT_EQ(got, k.text) << "chunk " << chunk;
            EXPECT_EQ(dos_close(h), 0);
        }
        int h = dos_open("T.TXT", DosOpen::read_binary);
        std::string raw(k.bytes.size() + 1, '\0');
        EXPECT_EQ(dos_read(h, raw.data(), raw.size()), static_cast<int>(k.bytes.size()));
        raw.resize(k.bytes.size());
        EXPECT_EQ(raw, k.bytes) << "binary reading passes every byte";
        dos_close(h);
    }
}

TEST_F(DosFileTest, TextWritingStoresLineFeedsAsCrLf)
{
    write_host(root_ / "cwd" / "OUT.SUM", "old content that is longer");
    int h = dos_open("out.sum", DosOpen::create_text);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "x\ny", 3), 3);
    EXPECT_EQ(dos_write(h, "\n\n", 2), 2);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(read_host(root_ / "cwd" / "OUT.SUM"), "x\r\ny\r\n\r\n");
}

TEST_F(DosFileTest, ModesCreateTruncateAndRefuseAsDosDoes)
{
    const fs::path f = root_ / "cwd" / "FILE.BIN";
    EXPECT_EQ(dos_open("FILE.BIN", DosOpen::read_text), -1);
    EXPECT_EQ(dos_open("FILE.BIN", DosOpen::read_binary), -1);
    EXPECT_EQ(dos_open("FILE.BIN", DosOpen::read_write_binary), -1) << "never creates";
    EXPECT_FALSE(fs::exists(f));

    int h = dos_open("FILE.BIN", DosOpen::write_create);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "123456", 6), 6);
    EXPECT_EQ(dos_read(h, nullptr, 0), -1) << "write-only";
    EXPECT_EQ(dos_close(h), 0);

    h = dos_open("file.bin", DosOpen::write_create);
    EXPECT_EQ(dos_write(h, "AB", 2), 2);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(read_host(f), "AB3456") << "write_create does not truncate";

    h = dos_open("FILE.BIN", DosOpen::read_write_binary);
    EXPECT_EQ(dos_seek(h, 4), 4);
    EXPECT_EQ(dos_write(h, "\n\n", 2), 2);
    EXPECT_EQ(dos_seek(h, 3), 3);
    char b[8] = {};
    EXPECT_EQ(dos_read(h, b, 8), 3) << "reads what was just written";
    EXPECT_EQ(std::string(b, 3), "4\n\n");
    EXPECT_EQ(dos_seek(h, -1), -1);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(read_host(f), "AB34\n\n");

    h = dos_open("FILE.BIN", DosOpen::read_binary);
    EXPECT_EQ(dos_write(h, "x", 1), -1) << "read-only";
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_close(h), -1) << "closed twice";
    EXPECT_EQ(dos_read(99, b, 1), -1);
    EXPECT_EQ(dos_open("SUB", DosOpen::read_binary), -1) << "a folder is not a file";
    EXPECT_EQ(dos_open("NODIR\\X.BIN", DosOpen::write_create), -1);
}

// A read that fails after some of its bytes came (the process's own memory file: its pages
// read, the unmapped page behind them fails) is an error, not a short count that would read as
// the end of the file. The bytes before the failure still read on their own.
TEST_F(DosFileTest, AReadThatFailsPartwayIsAnError)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* mapped = static_cast<unsigned char*>(
        ::mmap(nullptr, static_cast<size_t>(3 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::munmap(mapped + 2 * page, static_cast<size_t>(page)), 0);
    for (long i = 0; i < 2 * page; ++i)
        mapped[i] = static_cast<unsigned char>('A' + i % 26);  // no CR, no Ctrl-Z: text reads them all
    fs::create_symlink("/proc/self/mem", root_ / "c" / "MEMORY.BIN");
    const long base = static_cast<long>(reinterpret_cast<uintptr_t>(mapped));

    struct Case {
        const char* what;
        long from;  // from the start of the mapping
        long length;
        int result;
    } cases[] = {
        {"the mapped pages", 0, 2 * page, static_cast<int>(2 * page)},
        {"into the unmapped page", page, 2 * page, -1},
        {"one byte past the mapped pages", 0, 2 * page + 1, -1},
        {"the unmapped page alone", 2 * page, 16, -1},
        {"the last mapped byte", 2 * page - 1, 1, 1},
    };
    for (const Case& k : cases) {
        for (DosOpen mode : {DosOpen::read_binary, DosOpen::read_text}) {
            const int h = dos_open("C:\\MEMORY.BIN", mode);
            ASSERT_GE(h, 0);
            std::vector<unsigned char> got(static_cast<size_t>(k.length));
            ASSERT_EQ(dos_seek(h, base + k.from), base + k.from);
            EXPECT_EQ(dos_read(h, got.data(), got.size()), k.result) << k.what;
            if (k.result > 0) {
                EXPECT_TRUE(std::equal(got.begin(), got.end(), mapped + k.from)) << k.what;
            }
            EXPECT_EQ(dos_close(h), 0);
        }
    }
    ::munmap(mapped, static_cast<size_t>(2 * page));
}

// The length of the file, with what a handle has written and not yet written back.
TEST_F(DosFileTest, SizeIsTheLengthOfTheFileAsTheProgramSeesIt)
{
    write_host(root_ / "cwd" / "SIZED.BIN", std::string(300, 'x'));
    const int reader = dos_open("SIZED.BIN", DosOpen::read_binary);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(dos_size(reader), 300);
    const int writer = dos_open("SIZED.BIN", DosOpen::read_write_binary);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(dos_seek(writer, 1000), 1000);
    EXPECT_EQ(dos_write(writer, "ab", 2), 2);
    EXPECT_EQ(dos_size(writer), 1002);
    EXPECT_EQ(dos_size(reader), 1002) << "the other handle's write is written back before it is looked at";
    EXPECT_EQ(dos_close(writer), 0);
    fs::resize_file(root_ / "cwd" / "SIZED.BIN", 10);
    EXPECT_EQ(dos_size(reader), 10) << "the file as it is now, not as it was opened";
    EXPECT_EQ(dos_close(reader), 0);
    EXPECT_EQ(dos_size(reader), -1) << "a closed handle";
}

TEST_F(DosFileTest, HandleTableIsBounded)
{
    std::vector<int> open;
    for (int h; (h = dos_open("DATA.BIN", DosOpen::read_binary)) >= 0;) {
        open.push_back(h);
        ASSERT_LT(open.size(), 100u);
    }
    EXPECT_GE(open.size(), 8u);
    EXPECT_EQ(dos_close(open.back()), 0);
    int again = dos_open("DATA.BIN", DosOpen::read_binary);
    EXPECT_GE(again, 0);
    open.back() = again;
    for (int h : open)
        EXPECT_EQ(dos_close(h), 0);
}

// Random seeks and writes through the write cache leave in the file exactly what writes
// straight to the file would, also seen from a second handle in between, also past the end
// of the file and with a write larger than any buffer.
TEST_F(DosFileTest, CachedWritesLeaveWhatUnbufferedWritesWould)
{
    std::mt19937 rng(12345);
    const fs::path f = root_ / "cwd" / "IMAGE.BIN";
    std::string model(300000, 'i');
    write_host(f, model);
    int h = dos_open("IMAGE.BIN", DosOpen::read_write_binary);
    ASSERT_GE(h, 0);
    long pos = 0;
    for (int step = 0; step < 4000; ++step) {
        int kind = static_cast<int>(rng() % 100);
        if (kind < 30) {
            pos = static_cast<long>(rng() % 2000000);
            ASSERT_EQ(dos_seek(h, pos), pos);
        } else if (kind < 98) {
            size_t n = (kind == 97) ? 1500000 : rng() % 40;
            std::string data(n, '\0');
            for (char& ch : data)
                ch = static_cast<char>('A' + rng() % 26);
            ASSERT_EQ(dos_write(h, data.data(), n), static_cast<int>(n));
            if (model.size() < pos + n)
                model.resize(pos + n, '\0');
            model.replace(static_cast<size_t>(pos), n, data);
            pos += static_cast<long>(n);
        } else {
            // Another handle on the same file sees every byte written so far.
            int r = dos_open("image.bin", DosOpen::read_binary);
            ASSERT_GE(r, 0);
            std::string seen(model.size() + 10, '\0');
            int got = dos_read(r, seen.data(), seen.size());
            ASSERT_EQ(got, static_cast<int>(model.size()));
            seen.resize(model.size());
            ASSERT_TRUE(seen == model) << "step " << step;
            ASSERT_EQ(dos_close(r), 0);
        }
    }
    ASSERT_EQ(dos_close(h), 0);
    EXPECT_TRUE(read_host(f) == model);
}

// A reader that has bytes of a file in hand sees what another handle writes there next; two
// files written by turns each get their own bytes; a program that ends without closing its
// files leaves what it wrote.
TEST_F(DosFileTest, HandlesStayCoherentAndNothingWrittenIsLost)
{
    write_host(root_ / "cwd" / "ONE.BIN", std::string(100, '.'));
    int reader = dos_open("ONE.BIN", DosOpen::read_text);
    int writer = dos_open("one.bin", DosOpen::read_write_binary);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    char c = 0;
    ASSERT_EQ(dos_read(reader, &c, 1), 1);
    EXPECT_EQ(c, '.');
    ASSERT_EQ(dos_seek(writer, 1), 1);
    ASSERT_EQ(dos_write(writer, "ab", 2), 2);
    ASSERT_EQ(dos_read(reader, &c, 1), 1);
    EXPECT_EQ(c, 'a') << "the reader saw an old byte";
    ASSERT_EQ(dos_seek(writer, 3), 3);
    ASSERT_EQ(dos_write(writer, "\r\r\x1a", 3), 3);  // CRs dropped, then the end of the text
    ASSERT_EQ(dos_read(reader, &c, 1), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(dos_read(reader, &c, 1), 0);
    EXPECT_EQ(dos_close(reader), 0);
    EXPECT_EQ(dos_close(writer), 0);

    int a = dos_open("A.BIN", DosOpen::write_create);
    int b = dos_open("B.BIN", DosOpen::write_create);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(dos_write(a, "A", 1), 1);
        ASSERT_EQ(dos_write(b, "bb", 2), 2);
    }
    EXPECT_EQ(dos_close(b), 0);
    EXPECT_EQ(dos_close(a), 0);
    EXPECT_EQ(read_host(root_ / "cwd" / "A.BIN"), std::string(1000, 'A'));
    EXPECT_EQ(read_host(root_ / "cwd" / "B.BIN"), std::string(2000, 'b'));

    const pid_t child = fork();
    if (child == 0) {
        int h = dos_open("LEFT.BIN", DosOpen::write_create);
        int t = dos_open("LEFT.TXT", DosOpen::create_text);
        bool ok = h >= 0 && t >= 0 && dos_write(h, "kept", 4) == 4 && dos_write(t, "x\n", 2) == 2;
        std::exit(ok ? 0 : 1);  // without closing either
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_host(root_ / "cwd" / "LEFT.BIN"), "kept");
    EXPECT_EQ(read_host(root_ / "cwd" / "LEFT.TXT"), "x\r\n");

    // Ended by a fatal signal (a hang-up, a kill) in the middle of its writes.
    const pid_t killed = fork();
    if (killed == 0) {
        restore_install_signal_handlers(false);
        int h = dos_open("KILLED.BIN", DosOpen::write_create);
        if (h < 0 || dos_write(h, "abc", 3) != 3 || dos_seek(h, 10) != 10 || dos_write(h, "z", 1) != 1)
            std::exit(1);
        raise(SIGTERM);
        std::exit(2);
    }
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(read_host(root_ / "cwd" / "KILLED.BIN"), std::string("abc\0\0\0\0\0\0\0z", 11));
}

}  // namespace
