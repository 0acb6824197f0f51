// The target's engine and flash model on their own, with time given by the test.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "sim/flash.h"
#include "sim/status_line.h"
#include "sim/target.h"

using namespace fwsim;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One target on a 1 MiB flash of 64 KiB blocks, with a log of what it received. Members are built
// in the order declared, and the target's constructor takes both `start` and `flash`, so those two
// must stay above it.
struct Engine {
    explicit Engine(TargetTiming timing = {}, FaultPlan faults = {})
        : flash(1u << 20, 64u << 10), target(flash, timing, std::move(faults), start)
    {
        // The callback holds `this`, so an Engine must stay where it was built. The bytes are
        // copied out of the span, so the log owns them.
        target.on_rx([this](RxFate fate, std::span<const std::uint8_t> bytes) {
            rx.push_back({fate, Bytes(bytes.begin(), bytes.end())});
        });
    }
    // Hands over single bytes, all stamped with the same time. Times are offsets from `start`, so
    // no test here waits on a real clock.
    void send(const Bytes& bytes, Millis at = Millis{0})
    {
        for (auto b : bytes)
            target.receive(b, start + at);
    }
    // Moves the target on to `at` first, then joins everything due by then into one run of bytes.
    // Separate answers are not marked off from each other, so tests compare the whole run.
    Bytes due(Millis at)
    {
        target.advance(start + at);
        Bytes out;
        for (auto& o : target.take_due(start + at))
            out.insert(out.end(), o.bytes.begin(), o.bytes.end());
        return out;
    }
    Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Flash flash;
    Target target;
    std::vector<std::pair<RxFate, Bytes>> rx;
};

}  // namespace

// An answer with less work never overtakes an earlier one that is still being worked on.
TEST(TargetEngine, AnswersKeepTheirOrder)
{
    TargetTiming timing;
    timing.erase_per_block = Millis{100};
    Engine e(timing);
    e.send({0xD6});
    EXPECT_EQ(e.due(Millis{0}), Bytes{0x81});
    // Two blocks at 100 ms each keep the erase busy until 200 ms. The checksum request 0x86
    // arrives with it and has no such work to wait for, yet nothing may come out at 199 ms. At 200
    // ms both answers appear, the erase first. The sum is that of an erased flash: 2^20 cells of
    // 0xFF make 0x0FF00000.
    e.send({0x85, 0, 0, 0, 0, 2, 0x86});
    EXPECT_EQ(e.due(Millis{199}), Bytes{});
    EXPECT_EQ(e.due(Millis{200}), (Bytes{0x85, 0x86, 0x0F, 0xF0, 0x00, 0x00}));
    EXPECT_FALSE(e.target.next_deadline().has_value());
}

TEST(TargetEngine, UnfinishedFrameIsDroppedAfterTheTimeOut)
{
    TargetTiming timing;
    timing.frame_timeout = Millis{50};
    Engine e(timing);
    // After the write-mode request come two bytes of a six-byte erase frame, which leaves the
    // target waiting with a deadline.
    e.send({0xD6, 0x85, 0x00});
    e.due(Millis{0});
    ASSERT_TRUE(e.target.next_deadline().has_value());
    EXPECT_LE(*e.target.next_deadline(), e.start + Millis{60});
    e.due(Millis{51});
    ASSERT_FALSE(e.rx.empty());
    EXPECT_EQ(e.rx.back().first, RxFate::incomplete);
    EXPECT_EQ(e.rx.back().second, (Bytes{0x85, 0x00}));
    // Had the two stale bytes been kept, these would be read as more of the erase address. The
    // answer shows that they start a new frame and that write mode outlived the time-out.
    e.send({0x82, 0x02}, Millis{52});
    EXPECT_EQ(e.due(Millis{52}), (Bytes{0x84, 0x02}));
}

// The running sum of the flash stays equal to the sum of its cells through any mix of erases,
// programming and loading.
TEST(TargetEngine, FlashSumFollowsEveryChange)
{
    Flash flash(256u << 10, 4096);
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 random(5);
    // Adds up the cells from scratch, as an independent check on the total the flash keeps.
    auto recount = [&flash] {
        auto cells = flash.bytes();
        return std::accumulate(cells.begin(), cells.end(), std::uint32_t{0},
                               [](std::uint32_t s, std::uint8_t b) { return s + b; });
    };
    constexpr std::uint32_t kSize = 256u << 10;
    EXPECT_EQ(flash.sum(), 0xFFu * kSize);
    for (int round = 0; round < 100; ++round) {
        const std::uint32_t address = random() % kSize;
        // Every third round erases zero to three blocks. The address is not aligned and the range
        // may reach past the end; the result is ignored because the sum has to match the cells
        // whether or not the erase was carried out.
        if (round % 3 == 0) {
            flash.erase(address, random() % 4);
        } else {
            // The length is 1 to 3000, cut to what is left of the flash. As the address is below
            // kSize, at least one byte remains.
            Bytes data(std::min<std::uint32_t>(1 + random() % 3000, kSize - address));
            for (auto& b : data)
                b = static_cast<std::uint8_t>(random());
            flash.program(address, data);
        }
        ASSERT_EQ(flash.sum(), recount()) << round;
    }
    // Loading replaces the whole contents: cells beyond the 1000 loaded bytes read 0xFF again,
    // whatever the rounds above wrote there.
    flash.load(Bytes(1000, 0x01));
    EXPECT_EQ(flash.sum(), 1000u + 0xFFu * (kSize - 1000));
    EXPECT_FALSE(flash.erase(kSize - 4096, 2)) << "reaches past the end";
    EXPECT_TRUE(flash.erase(kSize - 4096, 1));
}

TEST(TargetEngine, StatusLineShowsTheWork)
{
    TargetTiming timing;
    timing.erase_per_block = Millis{1000};
    Engine e(timing);
    EXPECT_NE(describe(e.target.view()).find("waiting for the write-mode request"), std::string::npos);
    e.send({0xD6, 0x85, 0x01, 0x00, 0x00, 0x00, 0x01});
    e.due(Millis{0});
    EXPECT_NE(describe(e.target.view()).find("erasing 1 block(s) at 010000H"), std::string::npos);
    e.due(Millis{1000});
    // No designation was sent, so the target still takes blocks of 512 bytes.
    Bytes block = {0x83, 0x01, 0x00, 0x00};
    block.resize(4 + 512, 0x00);
    e.send(block, Millis{1001});
    e.send(block, Millis{1002});  // same address again: the range counts bytes sent
    const std::string text = describe(e.target.view());
    EXPECT_NE(text.find("programmed 1024/65536 B from 010000H"), std::string::npos) << text;
    // Two blocks were sent but to the same cells, so the checksum falls by one block only:
    // 0x0FF00000 - 512 * 0xFF = 0x0FEE0200.
    e.send({0x86}, Millis{1003});
    EXPECT_NE(describe(e.target.view()).find("full checksum 0FEE0200H"), std::string::npos);
}

// The target learns where a write range ends only from its end-of-data frame; until then the bar
// counts to the end of the erased blocks that follow on from the first block, else to the flash
// end. The sample's parameter file erases two blocks one by one and writes both in one range.
TEST(TargetEngine, StatusLineCountsTheRangeBeingWritten)
{
    // `first` and `blocks` give the run of adjacent blocks to send, and `shown` is looked for as a
    // part of the status line.
    struct Case {
        const char* name;
        Bytes before;   // frames after write mode, before the blocks
        int size_code;  // of the blocks
        std::uint32_t first, blocks;
        const char* shown;
    };
    const Bytes erase0 = {0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, erase1 = {0x85, 0x01, 0x00, 0x00, 0x00, 0x01};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Size code 7 means 8192 bytes and code 3 means 512. The third case sends 16 * 512 = 8192
    // bytes from 0x18000, and the erased block ends at 0x20000, so the total is 32768 and a
    // quarter of the 20 cells is filled. Part cells round down: 8192 of 65536 is 2.5 cells and
    // shows two. In the fifth case nine blocks make 73728 bytes, past the 65536 erased, so the
    // total becomes the whole flash.
    const Case cases[] = {
        {"two erases one by one, one range over both", cat({erase0, erase1}), 7, 0x00000, 16,
         "programmed 131072/131072 B from 000000H [####################]"},
        {"half way through the range", cat({erase0, erase1}), 7, 0x00000, 8,
         "programmed 65536/131072 B from 000000H [##########..........]"},
        {"the range starts inside an erased block", erase1, 3, 0x18000, 16,
         "programmed 8192/32768 B from 018000H [#####...............]"},
        {"nothing erased: to the flash end",
         {},
         7,
         0xF0000,
         2,
         "programmed 16384/65536 B from 0F0000H [#####...............]"},
        {"data past the erased block: to the flash end", erase0, 7, 0x00000, 9,
         "programmed 73728/1048576 B from 000000H [#...................]"},
        {"erases before a full checksum belong to the walk it ended", cat({erase0, {0x86}}), 7, 0x00000, 1,
         "programmed 8192/1048576 B from 000000H [...................."},
        {"a designation keeps the erased blocks", cat({erase0, erase1, {0x82, 0x07}}), 7, 0x10000, 1,
         "programmed 8192/65536 B from 010000H [##..................]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.send(cat({{0xD6, 0x82, static_cast<std::uint8_t>(c.size_code)}, c.before}));
        const std::uint32_t size = block_size_of(c.size_code);
        for (std::uint32_t k = 0; k < c.blocks; ++k) {
            const std::uint32_t address = c.first + k * size;
            Bytes block = {0x83, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>(address)};
            block.resize(4 + size, 0x5A);
            e.send(block);
        }
        const std::string text = describe(e.target.view());
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
}

// Bytes that arrive together are taken as they would be one by one: the same frames, answers,
// flash and switch-off point, wherever the pieces split a block frame.
TEST(TargetEngine, BytesInPiecesActAsOneByOne)
{
    // Nine bytes before the first block: the write-mode request, a designation for 128-byte blocks
    // and an erase of one block.
    Bytes stream = {0xD6, 0x82, 0x01, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::uint32_t sum = 0;
    for (std::uint32_t address : {0x0000u, 0x0080u, 0x0100u}) {
        stream.insert(stream.end(),
                      {0x83, 0x00, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
        for (int i = 0; i < 128; ++i) {
            // The data differs from block to block (it starts at 0, 42 and 85), so a block put at
            // the wrong address would change the flash. The sum adds the byte after it is cut to
            // eight bits, as sent.
            const auto b = static_cast<std::uint8_t>(address / 3 + i * 7);
            stream.push_back(b);
            sum += b;
        }
    }
    stream.insert(stream.end(), {0x84, static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
                                 static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum), 0x86});
    struct Case {
        const char* name;
        std::uint64_t off_after;  // 0: stays on
    };
    // A block frame is 4 + 128 = 132 bytes, so the second count ends 70 bytes into the second one,
    // after its head, address and 66 data bytes.
    for (const Case c : {Case{"stays on", 0}, Case{"off inside the second block", 9 + 132 + 70}}) {
        SCOPED_TRACE(c.name);
        FaultPlan faults;
        faults.off_after = c.off_after;
        Engine one_by_one({}, faults);
        one_by_one.send(stream);
        const Bytes answers = one_by_one.due(Millis{0});
        // Pieces of 131 are one byte short of a block frame, so the cut falls at a different place
        // in each block. With 4096 the whole stream arrives in one call.
        for (std::size_t piece : {1u, 5u, 131u, 4096u}) {
            SCOPED_TRACE(piece);
            Engine pieces({}, faults);
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                const std::size_t n = std::min(piece, stream.size() - at);
                pieces.target.receive(std::span(stream).subspan(at, n), pieces.start);
            }
            // Compares how the bytes were grouped into frames and the fate of each, which the
            // answers alone would not show.
            EXPECT_EQ(pieces.rx, one_by_one.rx);
            EXPECT_EQ(pieces.due(Millis{0}), answers);
            EXPECT_EQ(pieces.target.powered(), one_by_one.target.powered());
            EXPECT_TRUE(std::ranges::equal(pieces.flash.bytes(), one_by_one.flash.bytes()));
        }
    }
}
