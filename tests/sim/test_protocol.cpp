// The target's answers to well-formed traffic, through a real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

constexpr std::size_t kMeg = 1u << 20;
constexpr std::uint32_t kErasedMegSum = 0xFFu * kMeg;  // 0x0FF00000

Bytes filled(std::size_t n, std::uint8_t value)
{
    return Bytes(n, value);
}

// Puts the target into write mode and checks the ACK.
void enter_write_mode(PtyPeer& peer)
{
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
}

// Sends a frame and reads a one-byte answer, or an error head and its status.
Bytes answer(PtyPeer& peer, const Bytes& frame)
{
    Bytes reply = peer.exchange(frame, 1, milliseconds(5000));
    if (reply.size() == 1 && (reply[0] == 0x83 || reply[0] == 0x88)) {
        Bytes status = peer.receive(1);
        reply.insert(reply.end(), status.begin(), status.end());
    }
    return reply;
}

// Sends one write range as blocks of `block` bytes, then its end frame; returns the answer.
Bytes write_range(PtyPeer& peer, std::uint32_t address, const Bytes& data, std::size_t block)
{
    for (std::size_t at = 0; at < data.size(); at += block)
        peer.send(
            block_frame(address + static_cast<std::uint32_t>(at),
                        Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + block))));
    return answer(peer, end_frame(sum_of(data)));
}

std::uint32_t full_checksum(PtyPeer& peer)
{
    Bytes reply = peer.exchange({0x86}, 5);
    EXPECT_EQ(reply.size(), 5u);
    if (reply.size() != 5)
        return 0;
    EXPECT_EQ(reply[0], 0x86);
    return (std::uint32_t{reply[1]} << 24) | (reply[2] << 16) | (reply[3] << 8) | reply[4];
}

}  // namespace

// The programming sequence of a table with a designation of code 4, an erase from 0 with
// value 0x10 and a write of 0 to 0x10000: each frame answered as the writer expects, the flash
// file holding the data afterwards and the log showing the bytes of each frame.
TEST(TargetProtocol, ProgrammingSequenceWorkedExample)
{
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    const std::string log = dir.file("frames.log");
    write_file(flash, filled(kMeg, 0x00));  // old contents, all bits programmed
    Bytes data(0x10000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

    SimTarget target({"--flash", flash, "--log", log});
    {
        PtyPeer peer(target.path());
        enter_write_mode(peer);
        EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
        EXPECT_EQ(hex(peer.exchange(designation(4), 2)), "84 04");
        EXPECT_EQ(hex(peer.exchange(erase_frame(0, 0x10), 1)), "85");
        for (std::uint32_t at = 0; at < 0x10000; at += 1024)
            peer.send(block_frame(at, Bytes(data.begin() + at, data.begin() + at + 1024)));
        EXPECT_EQ(hex(peer.receive_for(milliseconds(100))), "") << "blocks are not answered";
        EXPECT_EQ(hex(peer.exchange(end_frame(sum_of(data)), 1, milliseconds(5000))), "82");
        EXPECT_EQ(full_checksum(peer), sum_of(data) + 0xFFu * (kMeg - data.size()));
    }
    EXPECT_EQ(target.stop(SIGTERM), 0);

    Bytes expected = data;
    expected.resize(kMeg, 0xFF);
    EXPECT_TRUE(read_file(flash) == expected) << "flash file differs from the data written";

    std::vector<std::string> lines = read_lines(log);
    ASSERT_GE(lines.size(), 8u + 64 + 4);
    const std::vector<std::string> opening = {
        "rx d6", "tx 81", "rx 82 03", "tx 84 03", "rx 82 04", "tx 84 04", "rx 85 00 00 00 00 10", "tx 85"};
    for (std::size_t i = 0; i < opening.size(); ++i)
        EXPECT_EQ(lines[i], opening[i]);
    for (std::uint32_t k = 0; k < 64; ++k) {
        const std::string& line = lines[opening.size() + k];
        char head[32];
        std::snprintf(head, sizeof head, "rx 83 00 %02x 00 ", (k * 4) & 0xFF);
        EXPECT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 20);
        EXPECT_EQ(line.size(), 2 + 3 * (4 + 1024u));
    }
    EXPECT_EQ(lines[72], "rx " + hex(end_frame(sum_of(data))));
    EXPECT_EQ(lines[73], "tx 82");
    EXPECT_EQ(lines[74], "rx 86");
    EXPECT_EQ(lines[75].rfind("tx 86 ", 0), 0u);
}

// The checksum-file example: 0 to 0x10000 of 0xFF in 512-byte blocks sums to 0x00FF0000; an end
// frame with any other sum is a checksum error (status 3).
TEST(TargetProtocol, DataSumOfErasedRange)
{
    SimTarget target({});
    PtyPeer peer(target.path());
    enter_write_mode(peer);
    ASSERT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
    const Bytes erased = filled(0x10000, 0xFF);
    ASSERT_EQ(sum_of(erased), 0x00FF0000u);
    EXPECT_EQ(hex(write_range(peer, 0, erased, 512)), "82");

    for (std::uint32_t at = 0; at < 0x10000; at += 512)
        peer.send(block_frame(at, filled(512, 0xFF)));
    EXPECT_EQ(hex(answer(peer, end_frame(0x00FF0001))), "83 03");
}

// Before write mode nothing but the request is answered; afterwards the request (and the
// 0x55 0xFF some writers send with it) is ignored.
TEST(TargetProtocol, WriteModeGate)
{
    SimTarget target({});
    PtyPeer peer(target.path());
    for (const Bytes& frame :
         {designation(3), Bytes{0x86}, erase_frame(0, 1), end_frame(0), with_sum(0x89, 0), Bytes{0x55, 0xFF, 0x81}})
        peer.send(frame);
    EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");
    enter_write_mode(peer);
    peer.send({0xD6, 0x55, 0xFF, 0xD6, 0xD6, 0x55, 0xFF});
    EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");
    EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
}

// Codes 1 to 7 are echoed and select blocks of 128 x 2^(n-1) bytes (a wrong size would break
// the frame and the sum); other codes are answered with the code still in force.
TEST(TargetProtocol, DesignationSetsBlockSize)
{
    SimTarget target({});
    PtyPeer peer(target.path());
    enter_write_mode(peer);
    for (int code = 1; code <= 7; ++code) {
        SCOPED_TRACE(code);
        char echo[8];
        std::snprintf(echo, sizeof echo, "84 %02x", code);
        ASSERT_EQ(hex(peer.exchange(designation(code), 2)), echo);
        const std::size_t size = std::size_t{128} << (code - 1);
        EXPECT_EQ(hex(write_range(peer, 0x20000, filled(2 * size, 0xFF), size)), "82");
    }
    ASSERT_EQ(hex(peer.exchange(designation(5), 2)), "84 05");
    for (int bad : {0, 8, 0x55, 0xFF})
        EXPECT_EQ(hex(peer.exchange(designation(bad), 2)), "84 05") << bad;
    EXPECT_EQ(hex(write_range(peer, 0, filled(2048, 0xFF), 2048)), "82") << "still 2048-byte blocks";
}

// Flash semantics: bits go from 1 to 0 only; a byte that needs a 0 to become 1 is a verify
// error (status 7); erase brings the blocks back to 0xFF; erase value 0 erases nothing.
TEST(TargetProtocol, FlashProgramsOneToZeroAndEraseRestores)
{
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    SimTarget target({"--flash", flash});
    {
        PtyPeer peer(target.path());
        enter_write_mode(peer);
        ASSERT_EQ(hex(peer.exchange(designation(1), 2)), "84 01");
        EXPECT_EQ(hex(write_range(peer, 0, filled(128, 0x0F), 128)), "82");
        EXPECT_EQ(hex(write_range(peer, 0, filled(128, 0x05), 128)), "82") << "1 to 0 only: fine";
        EXPECT_EQ(hex(write_range(peer, 0, filled(128, 0xF0), 128)), "83 07") << "0 to 1 asked";
        EXPECT_EQ(full_checksum(peer), kErasedMegSum - 128 * 0xFF) << "cells are 0x05 AND 0xF0";

        EXPECT_EQ(hex(write_range(peer, 0x10000, filled(128, 0x11), 128)), "82");
        EXPECT_EQ(hex(peer.exchange(erase_frame(0x10000, 0), 1)), "85") << "erases nothing";
        EXPECT_EQ(hex(peer.exchange(erase_frame(0x00FF, 1), 1)), "85") << "block holding 0xFF";
        EXPECT_EQ(full_checksum(peer), kErasedMegSum - 128 * (0xFF - 0x11));
        EXPECT_EQ(hex(write_range(peer, 0, filled(128, 0xA5), 128)), "82") << "erased again";
        EXPECT_EQ(hex(write_range(peer, 0x10080, filled(128, 0x22), 128)), "82");
    }
    ASSERT_EQ(target.stop(SIGINT), 0);
    const Bytes cells = read_file(flash);
    ASSERT_EQ(cells.size(), kMeg);
    EXPECT_EQ(cells[0], 0xA5);
    EXPECT_EQ(cells[127], 0xA5);
    EXPECT_EQ(cells[128], 0xFF);
    EXPECT_EQ(cells[0x10000], 0x11);
    EXPECT_EQ(cells[0x10080], 0x22);
    EXPECT_EQ(cells[0x10100], 0xFF);
}

// The end of the flash: an erase reaching past it (status 11) erases nothing; a block past it
// is refused with status 4 as soon as its address has arrived, and its data are taken so that
// the next frame is read right. The larger part has room for both.
TEST(TargetProtocol, AddressesPastTheFlash)
{
    struct Case {
        const char* size;
        const char* erase_answer;
        const char* block_answer;
    };
    for (const Case& c : {Case{"1M", "88 0b", "83 04"}, Case{"2M", "85", ""}}) {
        SCOPED_TRACE(c.size);
        SimTarget target({"--flash-size", c.size});
        PtyPeer peer(target.path());
        enter_write_mode(peer);
        ASSERT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
        EXPECT_EQ(hex(write_range(peer, 0xFFE00, filled(512, 0x00), 512)), "82") << "last block";
        EXPECT_EQ(hex(answer(peer, erase_frame(0xF0000, 2))), c.erase_answer);
        // Only the address: the refusal must not wait for the data.
        peer.send(block_frame(0xFFF00, {}));
        EXPECT_EQ(hex(peer.receive(2, milliseconds(c.block_answer[0] ? 3000 : 300))), c.block_answer);
        peer.send(filled(512, 0xFF));
        EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03") << "in step after the block";
        if (c.size[0] == '1') {
            EXPECT_EQ(full_checksum(peer), kErasedMegSum - 512 * 0xFF) << "last block not erased";
        }
    }
}

// The comparison frame gets the same answer as the plain request.
TEST(TargetProtocol, ChecksumComparisonAnswersTheSum)
{
    SimTarget target({"--flash-size", "2M"});
    PtyPeer peer(target.path());
    enter_write_mode(peer);
    EXPECT_EQ(hex(peer.exchange(with_sum(0x89, 0x12345678), 5)), hex(with_sum(0x86, 0xFFu * 2 * kMeg)));
    EXPECT_EQ(hex(peer.exchange({0x86}, 5)), hex(with_sum(0x86, 0x1FE00000)));
}

// The writer may close its side and open it again: the target keeps serving, in the same state.
TEST(TargetProtocol, ServesAcrossReopen)
{
    SimTarget target({});
    {
        PtyPeer peer(target.path());
        enter_write_mode(peer);
    }
    for (int round = 0; round < 3; ++round) {
        PtyPeer peer(target.path());
        EXPECT_EQ(hex(peer.exchange(designation(2), 2)), "84 02");
    }
    EXPECT_TRUE(target.running());
}
