// The block transfer on the scripted line (the target's replies from a script, every byte the
// writer sends logged) and the real DOS file layer, over a write-data file whose reads fail
// partway: the test process's own memory file, whose pages read and whose unmapped page fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/exchanges.h"
#include "app/keytest.h"
#include "app/protocol.h"
#include "app/state.h"
#include "fuzz/scripted_line.h"
#include "support/files.h"

namespace {

constexpr int8_t kDesignation = 7;  // 8-Kbyte blocks
constexpr int32_t kBlock = 8192;
constexpr long kPage = 4096;
// Where the memory stands, so that the block addresses (file offsets) fit the table's 32 bits.
constexpr uintptr_t kAt = 0x10000000;
constexpr int32_t kRange = 2 * kBlock;  // two blocks

TEST(BlockTransfer, AReadThatFailsInsideABlockIsCode13AndNoEndOfDataFrame)
{
    if (::sysconf(_SC_PAGESIZE) != kPage)
        GTEST_SKIP() << "the cases are laid out for 4-Kbyte pages";
    const fwtest::TempDir drive_c;
    std::filesystem::create_symlink("/proc/self/mem", drive_c.file("IMAGE.BIN"));
    setenv("FWRITER_DRIVE_C", drive_c.path().c_str(), 1);
    const int null_in = ::open("/dev/null", O_RDONLY);  // no key waits: no ESC
    ASSERT_GE(null_in, 0);
    ::dup2(null_in, 0);
    ::close(null_in);
    const KeyTestsWithoutIdle keys;  // the script's tick is the only time: the key tests must not idle

    struct Case {
        const char* what;
        long readable;  // bytes from the start of the range; the page behind them is unmapped
        int result;
        int16_t err;
        size_t blocks_sent;
        bool end_frame;
    } cases[] = {
        {"the second block fails in its middle", kBlock + kPage, -1, 13, 1, false},
        {"the first block fails in its middle", kPage, -1, 13, 0, false},
        {"every byte reads", kRange, 0, 0, 2, true},
    };
    for (const Case& k : cases) {
        void* mapped = ::mmap(reinterpret_cast<void*>(kAt), static_cast<size_t>(k.readable), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped != reinterpret_cast<void*>(kAt))
            GTEST_SKIP() << "the fixed address is taken";
        auto* bytes = static_cast<uint8_t*>(mapped);
        for (long i = 0; i < k.readable; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);

        reset_program_state();
        std::strcpy(FILENAME, "C:\\IMAGE.BIN");
        SECTOR = kDesignation;
        SCW_CNT = 0;
        SCW_ADR[0] = {3, static_cast<int32_t>(kAt), static_cast<int32_t>(kAt) + kRange, 0};
        scripted_line_reset({}, {{10, R_WREND}});  // the completion, ticks after the blocks
        const int result = sndb();

        EXPECT_EQ(result, k.result) << k.what;
        if (k.result != 0) {
            EXPECT_EQ(ERR, k.err) << k.what;
        }
        const std::vector<uint8_t>& sent = scripted_line_log().sent;
        const size_t frame = 4 + kBlock;
        EXPECT_EQ(sent.size(), k.blocks_sent * frame + (k.end_frame ? 5 : 0)) << k.what;
        uint32_t sum = 0;
        for (size_t b = 0; b < k.blocks_sent && sent.size() >= (b + 1) * frame; ++b) {
            EXPECT_EQ(sent[b * frame], C_BLOCK) << k.what;
            EXPECT_EQ(std::memcmp(sent.data() + b * frame + 4, bytes + b * kBlock, kBlock), 0) << k.what;
            for (int32_t i = 0; i < kBlock; ++i)
                sum += bytes[b * kBlock + i];
        }
        EXPECT_EQ(static_cast<uint32_t>(SCW_ADR[0].cw_chk), sum) << k.what << ": the sum of the blocks sent";
        if (k.end_frame && sent.size() == k.blocks_sent * frame + 5) {
            EXPECT_EQ(sent[k.blocks_sent * frame], C_END) << k.what;
        }
        ::munmap(mapped, static_cast<size_t>(k.readable));
    }
    unsetenv("FWRITER_DRIVE_C");
}

}  // namespace
