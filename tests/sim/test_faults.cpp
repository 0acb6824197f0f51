// Every fault option, and the answer it makes, through a real pseudo-terminal. Between them they
// give the writer each of its status and time-out codes: silence (18, 32, 33, 19, 35), a wrong
// head (20), a cut reply (32, 33, 19, 35, and 20 during blocks), the erase statuses (15, 29, 30,
// 47, and 20 for an unlisted one), the write statuses 1 to 11 (8 to 31), a wrong echo (28); a
// trailing byte tests the receive flush before the next exchange.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <thread>

#include "sim_harness.h"

using namespace simtest;

namespace {

// The blocks hold 0xFF, the value of an erased cell, so writing them leaves the flash sum as it
// was. kEndOne carries the sum of one such block and kEndTwo that of both; each must follow
// exactly the blocks it counts.
const Bytes kBlock0 = block_frame(0, Bytes(512, 0xFF));
const Bytes kBlock1 = block_frame(512, Bytes(512, 0xFF));
const Bytes kEndOne = end_frame(512 * 0xFF);
const Bytes kEndTwo = end_frame(1024 * 0xFF);
// Starts 256 bytes before the end of a 1 MiB flash, so half of the block lies outside. A good
// block gets no answer, so only a bad one can show that the answer was silenced.
const Bytes kOffFlash = block_frame(0xFFF00, Bytes(512, 0xFF));
const Bytes kErase = erase_frame(0, 1);
// Carries the sum of an erased 1 MiB flash, and is answered with the same five bytes as a full
// checksum.
const Bytes kCompare = with_sum(0x89, 0x0FF00000);
const char* const kErasedSum = "86 0f f0 00 00";

// `expect` must be written as hex() writes it, lower case with single spaces, because the two are
// compared as text. An empty one expects no bytes, and quiet_ms is then what proves the silence.
struct Step {
    Bytes send;
    std::string expect;  // the whole answer, in hexadecimal
    int quiet_ms = 0;    // then nothing more for this long
};

struct FaultCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    // False for the cases whose fault strikes the answer to 0xD6 itself; their steps send that
    // byte on their own.
    bool enter_write_mode = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Failures then show the case name instead of a dump of the object.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<FaultCase> fault_cases()
{
    // A fault names a command, then perhaps a value after ':' and an occurrence after '@'. With
    // "sect@2" the second designation alone is hit and the third is answered again; without '@'
    // repeated ones are hit too. Blocks are counted even when they go unanswered, as "block@2"
    // shows. A truncation without a number drops the last byte, while "fcmp:1" keeps one byte.
    // One-byte answers are first given a status, so that something is left after the cut. The
    // wrong head is 82 unless given, but 85 for the end frame, whose right answer is 82.
    std::vector<FaultCase> cases = {
        {"silent wmode@1", {"--silent", "wmode@1"}, {{{0xD6}, "", 300}, {{0xD6}, "81"}}, false},
        {"silent sect", {"--silent", "sect"}, {{designation(3), "", 300}, {designation(4), "", 300}}},
        {"silent sect@2",
         {"--silent", "sect@2"},
         {{designation(3), "84 03"}, {designation(3), "", 300}, {designation(3), "84 03"}}},
        {"silent erase", {"--silent", "erase"}, {{kErase, "", 300}}},
        {"silent end", {"--silent", "end"}, {{kBlock0, ""}, {kEndOne, "", 300}}},
        {"silent fchk", {"--silent", "fchk"}, {{{0x86}, "", 300}, {kCompare, kErasedSum}}},
        {"silent fcmp", {"--silent", "fcmp"}, {{kCompare, "", 300}, {{0x86}, kErasedSum}}},
        {"silent block", {"--silent", "block"}, {{kOffFlash, "", 300}}},

        {"wrong-head wmode", {"--wrong-head", "wmode"}, {{{0xD6}, "82", 200}}, false},
        {"wrong-head sect", {"--wrong-head", "sect"}, {{designation(3), "82 03"}}},
        {"wrong-head sect:0x85", {"--wrong-head", "sect:0x85"}, {{designation(3), "85 03"}}},
        {"wrong-head erase", {"--wrong-head", "erase"}, {{kErase, "82"}}},
        {"wrong-head end", {"--wrong-head", "end"}, {{kBlock0, ""}, {kEndOne, "85"}}},
        {"wrong-head fchk", {"--wrong-head", "fchk"}, {{{0x86}, "82 0f f0 00 00"}}},
        {"wrong-head block@2",
         {"--wrong-head", "block@2"},
         {{kBlock0, "", 200}, {kBlock1, "82", 200}, {kEndTwo, "82"}}},

        {"truncate sect", {"--truncate", "sect"}, {{designation(3), "84", 300}}},
        {"truncate fchk", {"--truncate", "fchk"}, {{{0x86}, "86 0f f0 00", 300}}},
        {"truncate fcmp:1", {"--truncate", "fcmp:1"}, {{kCompare, "86", 300}}},
        {"truncate erase after a status", {"--status", "erase:11", "--truncate", "erase"}, {{kErase, "88", 300}}},
        {"truncate end after a status",
         {"--status", "end:7", "--truncate", "end"},
         {{kBlock0, ""}, {kEndOne, "83", 300}}},
        {"truncate block after a status", {"--status", "block:1", "--truncate", "block"}, {{kBlock0, "83", 300}}},

        {"status erase:6@2", {"--status", "erase:6@2"}, {{kErase, "85"}, {kErase, "88 06"}, {kErase, "85"}}},
        {"status erase:0x20", {"--status", "erase:0x20"}, {{kErase, "88 20"}}},
        {"status block:4@2", {"--status", "block:4@2"}, {{kBlock0, "", 200}, {kBlock1, "83 04"}}},
        {"status end:12", {"--status", "end:12"}, {{kBlock0, ""}, {kEndOne, "83 0c"}}},

        {"trailing erase:0x83", {"--trailing", "erase:0x83"}, {{kErase, "85 83"}}},
        {"trailing sect:0x84@2",
         {"--trailing", "sect:0x84@2"},
         {{designation(3), "84 03"}, {designation(4), "84 04 84"}, {designation(4), "84 04"}}},
        {"trailing with a status",
         {"--status", "end:7", "--trailing", "end:0"},
         {{kBlock0, ""}, {kEndOne, "83 07 00"}}},
        {"trailing silent", {"--silent", "fchk", "--trailing", "fchk:0x86"}, {{{0x86}, "", 300}}},

        {"wrong-echo 5", {"--wrong-echo", "5"}, {{designation(3), "84 05"}}},
        {"wrong-echo 0x02@2",
         {"--wrong-echo", "0x02@2"},
         {{designation(3), "84 03"}, {designation(4), "84 02"}, {designation(4), "84 04"}}},
    };
    // Builds the expected text of a two-byte answer. The status is decimal in the option but
    // hexadecimal here: "erase:10" is answered with 88 0a.
    auto two = [](int head, int status) {
        char text[8];
        std::snprintf(text, sizeof text, "%02x %02x", head, status);
        return std::string(text);
    };
    for (int s : {6, 9, 10, 11}) {
        const std::string status = "erase:" + std::to_string(s);
        cases.push_back({"status " + status, {"--status", status}, {{kErase, two(0x88, s)}}});
    }
    // Each status is tried on both frames that can report it. The end frame needs a block before
    // it, which must pass without an answer; a bad block is answered straight away.
    for (int s = 1; s <= 11; ++s) {
        const std::string end = "end:" + std::to_string(s), block = "block:" + std::to_string(s);
        cases.push_back({"status " + end, {"--status", end}, {{kBlock0, ""}, {kEndOne, two(0x83, s)}}});
        cases.push_back({"status " + block, {"--status", block}, {{kBlock0, two(0x83, s)}}});
    }
    return cases;
}

// Undoes the layout of hex(): n bytes take 3n - 1 characters, so 14 characters give 5 bytes, and
// an empty text gives (0 + 1) / 3 = 0.
std::size_t byte_count(const std::string& hex_text)
{
    return (hex_text.size() + 1) / 3;
}

}  // namespace

class EachFault : public testing::TestWithParam<FaultCase> {};

// Plays the steps of one case in order against a target of its own, so occurrence counts start
// afresh and no fault carries over to the next case.
TEST_P(EachFault, MakesItsAnswer)
{
    const FaultCase& c = GetParam();
    SimTarget target(c.args);
    // The target comes first because the peer opens its device; going out of scope in reverse
    // order, the peer closes before the target is stopped.
    PtyPeer peer(target.path());
    if (c.enter_write_mode) {
        ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        peer.send(step.send);
        // Reads no more than the expected number of bytes, so a surplus byte would go unseen here.
        // The quiet time that follows is what catches one, such as the missing end of a truncated
        // answer.
        EXPECT_EQ(hex(peer.receive(byte_count(step.expect))), step.expect);
        if (step.quiet_ms > 0) {
            EXPECT_EQ(hex(peer.receive_for(milliseconds(step.quiet_ms))), "");
        }
    }
}

// GoogleTest does not accept spaces, ':' or '@' in test names: "status erase:6@2" becomes
// status_erase_6_2. Case names must therefore still differ once their punctuation is gone. The
// cast is needed because isalnum is undefined for negative characters.
std::string case_name(const testing::TestParamInfo<FaultCase>& info)
{
    std::string name;
    for (char ch : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(TargetFaults, EachFault, testing::ValuesIn(fault_cases()), case_name);

// Faults about time: the answer must not come early; the bounds are generous, below the time
// asked for, and the answers come in the end.
TEST(TargetFaults, DelayedAnswers)
{
    using Clock = std::chrono::steady_clock;
    // `before` holds frames that get no answer but give the target work, and `command` is the one
    // whose answer is timed.
    struct Case {
        std::vector<std::string> args;
        std::vector<Bytes> before;
        Bytes command;
        std::string expect;
        int at_least_ms;
    };
    // The erase covers three blocks at 300 ms, so about 900 ms against a bound of 600. The
    // programming time shows up in the answer to the end frame, since the block itself is not
    // answered.
    const std::vector<Case> cases = {
        {{"--delay", "sect:800"}, {}, designation(3), "84 03", 500},
        {{"--reply-delay", "600"}, {}, {0x86}, kErasedSum, 400},
        {{"--erase-time", "300"}, {}, erase_frame(0x20000, 3), "85", 600},
        {{"--program-time", "700"}, {kBlock0}, kEndOne, "82", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        SimTarget target(c.args);
        PtyPeer peer(target.path());
        // The long limit is for --reply-delay, which can hold back this answer as well.
        ASSERT_EQ(hex(peer.exchange({0xD6}, 1, milliseconds(5000))), "81");
        for (const Bytes& frame : c.before)
            peer.send(frame);
        // Taken before the command is sent, so time lost in sending can only lengthen the measured
        // wait. Work on the earlier frames may already have begun, which is one reason for bounds
        // below the nominal delay.
        const auto start = Clock::now();
        EXPECT_EQ(hex(peer.exchange(c.command, byte_count(c.expect), milliseconds(5000))), c.expect);
        EXPECT_GE(Clock::now() - start, milliseconds(c.at_least_ms));
    }
}

// The head of the answer comes, the rest only after the gap.
TEST(TargetFaults, GapAfterTheHead)
{
    SimTarget target({"--gap", "fchk:1500"});
    PtyPeer peer(target.path());
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    EXPECT_EQ(hex(peer.exchange({0x86}, 1)), "86");
    // 300 ms lies well inside the gap of 1500, so a slow machine does not reach the rest of the
    // answer here.
    EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");
    EXPECT_EQ(hex(peer.receive(4, milliseconds(5000))), "0f f0 00 00");
}

TEST(TargetFaults, NoiseBeforeTheAck)
{
    SimTarget target({"--noise-before-ack", "5", "--seed", "7"});
    PtyPeer peer(target.path());
    // Five bytes of noise and the acknowledgement. The size is asserted before indexing, as a
    // short reply would be read past its end.
    Bytes reply = peer.exchange({0xD6}, 6);
    ASSERT_EQ(reply.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(reply[i], 0x81) << i;
    EXPECT_EQ(reply[5], 0x81);
    // The next answer arrives without noise in front of it.
    EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
}

// Random bytes at about 200 a second, with nothing asked; the count bounds are wide.
TEST(TargetFaults, RandomNoiseAtARate)
{
    SimTarget target({"--noise-rate", "200"});
    PtyPeer peer(target.path());
    const Bytes noise = peer.receive_for(milliseconds(1000));
    // About 200 bytes are expected in the second; the bounds allow from a fifth of that to ten
    // times as many.
    EXPECT_GE(noise.size(), 40u);
    EXPECT_LE(noise.size(), 2000u);
}

// Switched off after the fourth byte: its frame and everything after go unanswered until the
// target is switched on again (SIGUSR1), when it waits for the write-mode request afresh.
TEST(TargetFaults, SwitchedOffAfterBytes)
{
    SimTarget target({"--off-after", "4"});
    PtyPeer peer(target.path());
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
    // The fourth byte, after 0xD6 and the two of the designation. It is a complete checksum
    // request, yet it gets no answer.
    peer.send({0x86});
    EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");
    peer.send(designation(3));
    peer.send({0xD6});
    EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");

    target.signal(SIGUSR1);
    // The signal is handled in another process and nothing on the line tells when. Bytes sent too
    // early could still meet a target that is switched off.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(hex(peer.exchange({0x86}, 1, milliseconds(300))), "") << "not in write mode yet";
    ASSERT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    // Nothing was programmed, so the sum is still that of an erased flash. Three bytes are sent
    // after the switch-on, fewer than the four that switched the target off.
    EXPECT_EQ(hex(peer.exchange({0x86}, 5)), kErasedSum);
}
