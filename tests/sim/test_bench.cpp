// fwtarget playing a bench, through a real pseudo-terminal: units taken off by SIGUSR2 or by the
// operator's wait after a full-checksum answer, each unit's flash in its own file, the end of the
// supply, and a unit's flash that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "sim_harness.h"
#include "support/wait.h"

using namespace simtest;

namespace {

constexpr std::size_t kFlashSize = 64u << 10;

const std::vector<std::string> kSmallFlash = {"--flash-size", "64K", "--erase-block", "4K"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Write mode, designation 2 (256-byte blocks), the first erase block erased, one block of `value`.
void write_unit(PtyPeer& peer, std::uint8_t value)
{
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    ASSERT_EQ(hex(peer.exchange(designation(2), 2)), "84 02");
    ASSERT_EQ(hex(peer.exchange(erase_frame(0, 1), 1)), "85");
    peer.send(block_frame(0, Bytes(256, value)));
    ASSERT_EQ(hex(peer.exchange(end_frame(256u * value), 1)), "82");
}

bool output_has(SimTarget& target, const std::string& text)
{
    return fwtest::wait_until([&] { return target.output().find(text) != std::string::npos; }, milliseconds(5000));
}

// The flash a unit written by write_unit(value) leaves over a start image of `fill`.
Bytes written_over(std::uint8_t fill, std::uint8_t value)
{
    Bytes flash(kFlashSize, fill);
    std::fill_n(flash.begin(), 4096, 0xFF);
    std::fill_n(flash.begin(), 256, value);
    return flash;
}

}  // namespace

// SIGUSR2 takes the unit off, writes its own file and puts a new one on, out of write mode with
// the flash of the start; the --flash file itself is only read. After the last unit of the
// supply nothing answers.
TEST(Bench, UnitsTakenOffBySignalKeepTheirOwnFlash)
{
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    const Bytes start(kFlashSize, 0x3C);
    write_file(flash, start);
    SimTarget target(with(kSmallFlash, {"--flash", flash, "--units", "2", "--log", dir.file("target.log")}));
    PtyPeer peer(target.path());
    write_unit(peer, 0x11);
    target.signal(SIGUSR2);
    ASSERT_TRUE(output_has(target, "unit 2 on\n")) << target.output();
    EXPECT_EQ(hex(peer.exchange(designation(2), 2, milliseconds(300))), "") << "the new unit is out of write mode";
    write_unit(peer, 0x22);
    target.signal(SIGUSR2);
    ASSERT_TRUE(output_has(target, "no more units\n")) << target.output();
    EXPECT_EQ(hex(peer.exchange({0xD6}, 1, milliseconds(300))), "");
    EXPECT_EQ(target.stop(SIGTERM), 0);

    const std::string expected_output = "unit 1 on\nunit 1 off, flash saved in " + dir.file("flash.1.bin") +
                                        "\nunit 2 on\nunit 2 off, flash saved in " + dir.file("flash.2.bin") +
                                        "\nno more units\n";
    EXPECT_EQ(target.output(), expected_output);
    EXPECT_TRUE(read_file(dir.file("flash.1.bin")) == written_over(0x3C, 0x11));
    EXPECT_TRUE(read_file(dir.file("flash.2.bin")) == written_over(0x3C, 0x22));
    EXPECT_TRUE(read_file(flash) == start);
    const auto log = read_lines(dir.file("target.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "unit 2 on"), 1) << "the log marks where each unit begins";
}

// The operator's wait: after the comparison answer a station asks for the next unit with the
// write-mode request, again and again; the written unit ignores it, is taken off after the quiet
// time, and the new unit answers. The unit still on the slot writes its file at the stop.
TEST(Bench, UnitSwappedAfterTheQuietTimeAnswersTheStation)
{
    TempDir dir;
    const std::string flash = dir.file("flash");
    SimTarget target(with(kSmallFlash, {"--flash", flash, "--swap-after", "200", "--new-unit", "erased"}));
    PtyPeer peer(target.path());
    write_unit(peer, 0x11);
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_EQ(peer.exchange(with_sum(0x89, 0), 5).size(), 5u);
    Bytes ack;
    for (int i = 0; i < 100 && ack.empty(); ++i)
        ack = peer.exchange({0xD6}, 1, milliseconds(30));
    EXPECT_EQ(hex(ack), "81");
    EXPECT_GE(std::chrono::steady_clock::now() - answered, milliseconds(200));
    EXPECT_NE(target.output().find("unit 1 off, flash saved in " + flash + ".1\nunit 2 on\n"), std::string::npos)
        << target.output();
    ASSERT_EQ(hex(peer.exchange(designation(2), 2)), "84 02");
    EXPECT_EQ(target.stop(SIGTERM), 0);
    EXPECT_TRUE(read_file(flash + ".1") == written_over(0xFF, 0x11));
    EXPECT_TRUE(read_file(flash + ".2") == Bytes(kFlashSize, 0xFF));
    EXPECT_FALSE(fwtest::file_exists(flash));
}

// A unit's flash that cannot be written is said when its unit leaves, and the exit status says
// that something was lost.
TEST(Bench, UnitFlashNotWrittenIsSaid)
{
    TempDir dir;
    SimTarget target(with(kSmallFlash, {"--flash", dir.file("no/such/folder/flash.bin"), "--units", "1"}));
    target.signal(SIGUSR2);
    ASSERT_TRUE(output_has(target, "no more units\n")) << target.output();
    EXPECT_NE(target.output().find("unit 1 off, flash not saved: cannot create"), std::string::npos) << target.output();
    EXPECT_EQ(target.stop(SIGTERM), 1);
    EXPECT_NE(target.output().find("the flash of 1 unit(s) was not saved"), std::string::npos) << target.output();
}
