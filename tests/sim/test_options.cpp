// The command line: help, refusals with status 2, and run-time errors that lose nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include "sim_harness.h"

using namespace simtest;

// The list below is kept by hand, so an option added to the program is checked here only once its
// name is added too.
TEST(TargetOptions, HelpDocumentsEveryOption)
{
    const RunResult run = run_target({"--help"});
    EXPECT_EQ(run.status, 0);
    // Plain substring search in the help text. SIGUSR1, SIGUSR2 and #U are not options but must be
    // explained there as well.
    for (const char* option : {"--pty",
                               "--device",
                               "--rate",
                               "--parity",
                               "--data",
                               "--stop",
                               "--pace",
                               "--flash",
                               "--flash-size",
                               "--erase-block",
                               "--erase-time",
                               "--program-time",
                               "--reply-delay",
                               "--frame-timeout",
                               "--silent",
                               "--delay",
                               "--gap",
                               "--wrong-head",
                               "--truncate",
                               "--status",
                               "--wrong-echo",
                               "--trailing",
                               "--noise-before-ack",
                               "--noise-rate",
                               "--off-after",
                               "--seed",
                               "--log",
                               "--quiet",
                               "--help",
                               "--version",
                               "SIGUSR1",
                               "--rx-noise",
                               "--tx-noise",
                               "--reply-jitter",
                               "--random-faults",
                               "--swap-after",
                               "--units",
                               "--new-unit",
                               "#U",
                               "SIGUSR2"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// The version is the project's, in the form the writers print it; it is answered before the line
// is checked, like --help.
TEST(TargetOptions, VersionIsTheProjects)
{
    // The first element spells out its type because the bare braces of the second give the loop
    // nothing to deduce a type from.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--pty", "--version"}}) {
        SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " other option(s)");
        const RunResult run = run_target(args);
        EXPECT_EQ(run.status, 0);
        // Compared whole, not searched: with --pty in front, a device path printed before the
        // version would fail here.
        EXPECT_EQ(run.out, std::string("fwtarget ") + FW_VERSION + "\n");
        EXPECT_EQ(run.err, "");
    }
}

// Status 2 is kept for a command line that is refused; errors met once it has been accepted end
// with 1, as in RunTimeErrorsLoseNothing.
TEST(TargetOptions, BadCommandLinesEndWithStatus2)
{
    // Most rows start with a valid --pty, so that only what follows can be the reason for the
    // refusal. The rows with --units 3 spoil the unit number itself: zero, missing, or put before
    // the @ count. The last row has a well-formed #2 but no option that brings in further units.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus"},
        {"--pty", "--bogus"},
        {"--pty", "/dev/ttyS0"},
        {"/dev/ttyS0", "/dev/ttyS1"},
        {"--pty", "--rate"},
        {"--pty", "--rate", "fast"},
        {"--pty", "--rate", "10"},
        {"--pty", "--parity", "mark"},
        {"--pty", "--data", "9"},
        {"--pty", "--stop", "3"},
        {"--pty", "--flash-size", "3"},
        {"--pty", "--erase-block", "1000"},
        {"--pty", "--flash-size", "64K", "--erase-block", "128K"},
        {"--pty", "--erase-time", "-1"},
        {"--pty", "--program-time", "1e3"},
        {"--pty", "--silent", "nothing"},
        {"--pty", "--silent", "sect:3"},
        {"--pty", "--silent", "sect@0"},
        {"--pty", "--delay", "end"},
        {"--pty", "--gap", "fchk:soon"},
        {"--pty", "--wrong-head", "sect:256"},
        {"--pty", "--truncate", "fchk:9"},
        {"--pty", "--status", "sect:3"},
        {"--pty", "--status", "end"},
        {"--pty", "--wrong-echo", "@2"},
        {"--pty", "--trailing", "erase"},
        {"--pty", "--trailing", "erase:0x100"},
        {"--pty", "--noise-rate", "lots"},
        {"--pty", "--off-after", "0"},
        {"--pty", "--seed", "0x"},
        {"--pty", "--flash", ""},
        {"--pty", "--rx-noise", "drop=2"},
        {"--pty", "--tx-noise", "shout=0.1"},
        {"--pty", "--reply-jitter", "soon"},
        {"--pty", "--random-faults", "1.5"},
        {"--pty", "--random-faults", "0.5:"},
        {"--pty", "--swap-after", "soon"},
        {"--pty", "--swap-after", "3600001"},
        {"--pty", "--units", "0"},
        {"--pty", "--units", "-1"},
        {"--pty", "--new-unit", "blank"},
        {"--pty", "--status", "erase:0x20#0", "--units", "3"},
        {"--pty", "--silent", "sect@2#", "--units", "3"},
        {"--pty", "--silent", "sect#2@1", "--units", "3"},
        {"--pty", "--status", "erase:0x20#2"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        // The trace names the command line in each failure below; the checks are EXPECT, so one
        // bad row does not hide the rest.
        SCOPED_TRACE(shown);
        const RunResult run = run_target(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "") << "no device path for a refused command line";
        // With start position 0, rfind can match only at the very beginning: it returns 0 if the
        // message starts with the program's name and npos otherwise.
        EXPECT_EQ(run.err.rfind("fwtarget: ", 0), 0u) << run.err;
    }
}

// A flash file that cannot be the flash is an error before anything starts, and is left as it
// was; so is a log that cannot be made.
TEST(TargetOptions, RunTimeErrorsLoseNothing)
{
    TempDir dir;
    const std::string big = dir.file("big.bin");
    // 2 MiB against the default flash of 1 MiB. The fill is neither 0x00 nor 0xFF, so a file
    // cleared or overwritten with erased cells would show.
    const Bytes contents(2u << 20, 0x5A);
    write_file(big, contents);
    RunResult run = run_target({"--pty", "--flash", big});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("larger than the flash"), std::string::npos) << run.err;
    // A bare comparison inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
    EXPECT_TRUE(read_file(big) == contents);

    run = run_target({"--pty", "--log", dir.file("no/such/folder/log")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot create"), std::string::npos) << run.err;

    run = run_target({"--pty", "--flash", dir.file("")});  // a folder
    EXPECT_EQ(run.status, 1);

    // Without --pty the argument is taken as the name of a serial device.
    run = run_target({dir.file("no-such-device")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;
}

// A shorter flash file fills the start of the flash, the rest is erased, and the whole flash is
// written back, at its full size, when the target stops.
TEST(TargetOptions, ShortFlashFileIsExtended)
{
    // Declared before the target so that it is destroyed after it: the folder must still be there
    // when the flash is written back.
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    write_file(flash, Bytes(0x100, 0x00));
    SimTarget target({"--flash", flash, "--flash-size", "2M"});
    {
        // The inner block closes the peer's side before the target is stopped.
        PtyPeer peer(target.path());
        // The checksum request is answered only in write mode.
        ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
        // The 0x100 zero bytes add nothing to the sum, so it is 0xFF x (0x200000 - 0x100) =
        // 0x1FDF0100, answered as 86 1f df 01 00. This shows the fill in memory before the file is
        // looked at.
        EXPECT_EQ(hex(peer.exchange({0x86}, 5)), hex(with_sum(0x86, 0xFFu * ((2u << 20) - 0x100))));
    }
    // The file is read only after this, since it is the stop that writes the flash back.
    EXPECT_EQ(target.stop(SIGTERM), 0);
    Bytes expected(2u << 20, 0xFF);
    std::fill(expected.begin(), expected.begin() + 0x100, 0x00);
    EXPECT_TRUE(read_file(flash) == expected);
}
