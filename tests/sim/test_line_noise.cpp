// The noisy line: each kind of noise on its own and in a mix, in both directions through a real
// pseudo-terminal; random faults and reply delays drawn from the seed; the flash file written on
// request while the target serves on.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "sim/line_noise.h"
#include "sim/target.h"
#include "sim_harness.h"

using namespace simtest;
using fwsim::ByteNoise;
using fwsim::NoiseRates;

namespace {

// Exercises noise and faults at three levels. ByteNoise, its spec parser and random_fault are
// called directly with fixed seeds. The protocol engine is driven with made-up clock times, so
// delays are measured without waiting. The whole target program is run behind a pseudo-terminal,
// where SimTarget starts it and PtyPeer plays the writer. Since pass_all builds a new ByteNoise
// for each call, equal seeds replay equal noise. The process tests must send 0xD6 before any other
// frame, because the target answers nothing until that request has arrived.
Bytes pass_all(const NoiseRates& rates, const Bytes& in, std::uint32_t seed = 1)
{
    ByteNoise noise(rates, seed);
    Bytes out;
    for (std::uint8_t b : in)
        noise.pass(b, out);
    return out;
}

// Multiplying by the odd number 7 gives values that repeat only after 256 bytes, so neighbours
// differ and a lost, moved or copied byte shows up in a comparison.
Bytes counting(std::size_t n)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
}

}  // namespace

TEST(ByteNoise, EachKindAlwaysDoesWhatItSays)
{
    const Bytes in = counting(200);
    EXPECT_TRUE(pass_all({}, in) == in);
    EXPECT_TRUE(pass_all({.drop = 1.0}, in).empty());
    const Bytes flipped = pass_all({.flip = 1.0}, in);
    ASSERT_EQ(flipped.size(), in.size());
    // The XOR leaves a 1 wherever the two bytes differ, so a count of 1 means exactly one bit was
    // turned over, never zero and never two.
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(__builtin_popcount(flipped[i] ^ in[i]), 1) << i;
    const Bytes doubled = pass_all({.duplicate = 1.0}, in);
    ASSERT_EQ(doubled.size(), 2 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(doubled[2 * i], in[i]);
        EXPECT_EQ(doubled[2 * i + 1], in[i]);
    }
    const Bytes inserted = pass_all({.insert = 1.0}, in);
    ASSERT_EQ(inserted.size(), 2 * in.size());
    // A random byte equals its neighbour about once in 256 times, so a few matches are allowed;
    // over 100 of the 200 must still differ.
    std::size_t differs = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(inserted[2 * i], in[i]);
        differs += inserted[2 * i + 1] != in[i];
    }
    EXPECT_GT(differs, in.size() / 2);  // random bytes, not copies
}

// A mix: each kind about as often as asked (generous bounds), the same seed the same noise.
TEST(ByteNoise, MixFollowsTheChancesAndTheSeed)
{
    const NoiseRates rates{.drop = 0.02, .flip = 0.03, .duplicate = 0.04, .insert = 0.05};
    ByteNoise noise(rates, 7);
    std::map<std::string, int> seen;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        Bytes out;
        noise.pass(b, out);
        // The kind of noise is told from the output alone: no byte is a drop, one changed byte a
        // flip, two bytes a copy or an insert. A single unchanged byte is counted nowhere.
        if (out.empty()) {
            ++seen["drop"];
        } else if (out.size() == 1 && out[0] != b) {
            ++seen["flip"];
        } else if (out.size() == 2) {
            ++seen[out[1] == b ? "dup" : "insert"];  // an insert of the same byte counts as a copy
        }
    }
    // For drop the bound is 2000 plus or minus 300. About 5000 / 256, or 20, inserts land under
    // "dup" by coincidence, far inside that kind's margin of 600.
    for (auto [kind, chance] : std::map<std::string, double>{
             {"drop", rates.drop}, {"flip", rates.flip}, {"dup", rates.duplicate}, {"insert", rates.insert}})
        EXPECT_NEAR(seen[kind], chance * n, chance * n * 0.15) << kind;
    const Bytes in = counting(5000);
    EXPECT_TRUE(pass_all(rates, in, 3) == pass_all(rates, in, 3));
    EXPECT_FALSE(pass_all(rates, in, 3) == pass_all(rates, in, 4));
}

TEST(ByteNoise, SpecsAreReadOrRefused)
{
    std::string error;
    // The keys are deliberately out of the struct's order. All four values are exact in binary,
    // which is why plain equality on doubles works below.
    auto rates = fwsim::parse_noise_rates("insert=0.25,drop=0.5,dup=0,flip=0.125", error);
    ASSERT_TRUE(rates.has_value()) << error;
    EXPECT_EQ(rates->drop, 0.5);
    EXPECT_EQ(rates->flip, 0.125);
    EXPECT_EQ(rates->duplicate, 0.0);
    EXPECT_EQ(rates->insert, 0.25);
    // In "drop=0.6,flip=0.6" each chance is valid alone, but together they make 1.2, more than one
    // byte's whole probability.
    for (const char* bad :
         {"drop", "drop=", "drop=x", "drop=1.5", "drop=-0.1", "noise=0.1", "drop=0.6,flip=0.6", "drop=0.1,", ""}) {
        // Cleared for each spec, so a message left by an earlier one cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(fwsim::parse_noise_rates(bad, error).has_value()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// Through the line: what the target sends and what it receives.
TEST(NoisyLine, NoiseOnWhatTheTargetSendsAndReceives)
{
    {
        SimTarget target({"--tx-noise", "dup=1"});
        PtyPeer peer(target.path());
        EXPECT_EQ(hex(peer.exchange({0xD6}, 2)), "81 81");
        // Noise works byte by byte: the answer 84 03 becomes 84 84 03 03, not 84 03 84 03.
        EXPECT_EQ(hex(peer.exchange(designation(3), 4)), "84 84 03 03");
    }
    {
        SimTarget target({"--rx-noise", "drop=1"});
        PtyPeer peer(target.path());
        peer.send({0xD6});
        // The request itself is lost, so the target never enters write mode and has nothing to
        // acknowledge.
        EXPECT_EQ(hex(peer.receive_for(milliseconds(300))), "");
    }
    {
        // 82 03 arrives as 82 82 03 03: a designation of code 0x82, which keeps the size in force
        // and echoes it; the two 03 start no frame.
        TempDir dir;
        SimTarget target({"--rx-noise", "dup=1", "--log", dir.file("log")});
        PtyPeer peer(target.path());
        EXPECT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
        EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
        // The target is stopped before its log is read, so the lines looked for have been written
        // by then.
        target.stop(SIGTERM);
        const auto lines = read_lines(dir.file("log"));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "rx 82 82"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "rx-ignored 03"), lines.end());
    }
}

// A long exchange through light noise both ways: some answers come out changed, the target keeps
// serving, and without noise the same exchanges come out clean.
TEST(NoisyLine, TargetServesOnThroughNoise)
{
    // Each byte is hit with chance 0.08. An exchange has two bytes each way, so about 0.92^4, or
    // 72%, stay untouched: some 43 of 60, well above the 30 asked for.
    const std::string noise = "drop=0.02,flip=0.02,dup=0.02,insert=0.02";
    SimTarget target({"--rx-noise", noise, "--tx-noise", noise, "--seed", "11", "--frame-timeout", "50"});
    PtyPeer peer(target.path());
    int clean = 0, changed = 0;
    for (int i = 0; i < 60; ++i) {
        // Repeated in every round because noise may swallow or change it; once the target is in
        // write mode a further request is ignored.
        peer.send({0xD6});
        const std::string answer = hex(peer.exchange(designation(3), 2, milliseconds(150)));
        (answer == "84 03" ? clean : changed) += 1;
        // 60 ms outlasts the 50 ms frame time-out, so a frame cut short by a drop is given up
        // before the next round and cannot swallow its first bytes.
        peer.receive_for(milliseconds(60));  // whatever else came, and the frame time-out
    }
    EXPECT_GT(clean, 30);
    EXPECT_GT(changed, 0);
    EXPECT_TRUE(target.running());
}

TEST(RandomFaults, EachCommandKindGetsOnlyFaultsThatFitIt)
{
    using fwsim::FaultType;
    using fwsim::Kind;
    std::mt19937 random(5);
    for (Kind kind : {Kind::wmode, Kind::sect, Kind::erase, Kind::block, Kind::end, Kind::fchk, Kind::fcmp}) {
        std::map<FaultType, int> types;
        for (int i = 0; i < 3000; ++i) {
            const fwsim::FaultRule rule = fwsim::random_fault(kind, 9, 400, random);
            EXPECT_EQ(rule.kind, kind);
            EXPECT_EQ(rule.nth, 9u);
            ++types[rule.type];
            if (rule.type == FaultType::delay || rule.type == FaultType::gap) {
                EXPECT_LE(rule.value, 400u);
            }
            if (rule.type == FaultType::status) {
                EXPECT_LE(rule.value, 12u);
            }
        }
        // Only these three kinds may draw a status fault. The counts below are 0 or 1 per type, so
        // they test whether a type was ever drawn, not how often.
        const bool has_status = kind == Kind::erase || kind == Kind::block || kind == Kind::end;
        EXPECT_EQ(types.count(FaultType::status), has_status ? 1u : 0u) << fwsim::kind_name(kind);
        EXPECT_EQ(types.count(FaultType::wrong_echo), kind == Kind::sect ? 1u : 0u);
        EXPECT_EQ(types.count(FaultType::truncate), kind == Kind::block ? 0u : 1u);
        for (FaultType always : {FaultType::silent, FaultType::delay, FaultType::gap, FaultType::wrong_head})
            EXPECT_GT(types[always], 200) << fwsim::kind_name(kind);
    }
}

namespace {

// Answers of the engine to `count` designations, with time driven by the test: each answer with
// the millisecond it came at.
std::vector<std::pair<int, Bytes>> designation_answers(fwsim::FaultPlan plan, int count)
{
    using namespace fwsim;
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Flash flash(1u << 20, 64u << 10);
    Target target(flash, TargetTiming{}, std::move(plan), start);
    target.receive(0xD6, start);
    std::vector<std::pair<int, Bytes>> answers;
    for (int i = 0; i < count; ++i) {
        // Designations are 10 s apart and each is watched for 5 s, so an answer is credited to the
        // right one. Both bytes share one instant, from which the milliseconds are counted.
        const Clock::time_point at = start + std::chrono::seconds(10 * (i + 1));
        target.receive(C_SECT, at);
        target.receive(3, at);
        for (int ms = 0; ms <= 5000; ++ms) {
            // Time moves in 1 ms steps and due output is collected at each. The ACK of the first
            // request is also picked up here, at ms 0 of the first round.
            target.advance(at + Millis{ms});
            for (auto& out : target.take_due(at + Millis{ms}))
                if (!out.noise)
                    answers.push_back({ms, out.bytes});
        }
    }
    return answers;
}

}  // namespace

TEST(RandomFaults, ChanceAndSeedDecideAndDelaysStayInTheirBound)
{
    fwsim::FaultPlan plan;
    plan.seed = 21;
    const auto clean = designation_answers(plan, 40);
    plan.random_fault_chance = 0.5;
    plan.random_fault_ms = 300;
    const auto faulty = designation_answers(plan, 40);
    EXPECT_EQ(clean.size(), 41u);  // the ACK, then 84 03 each time
    int changed = 0;
    for (const auto& [ms, bytes] : faulty) {
        EXPECT_LE(ms, 300);
        changed += bytes != Bytes{0x84, 0x03} && bytes != Bytes{0x81};
    }
    // Altered answers are counted directly and missing ones through the shorter list; one that is
    // merely late counts as neither. With chance 0.5 about 20 of 40 are faulty, so more than 8
    // leaves room for delays.
    EXPECT_GT(changed + static_cast<int>(clean.size() - faulty.size()), 8);
    // The plan is passed by value, so this run starts again from the same seed and must match in
    // times as well as bytes.
    EXPECT_TRUE(designation_answers(plan, 40) == faulty);

    fwsim::FaultPlan jitter;
    jitter.reply_jitter_ms = 200;
    std::map<int, int> times;
    for (const auto& [ms, bytes] : designation_answers(jitter, 40)) {
        EXPECT_LE(ms, 200);
        // Buckets of 50 ms: 0 to 49 fall in 0, and 200 falls in 4, so at least three of five
        // possible buckets must be hit.
        ++times[ms / 50];
    }
    EXPECT_GE(times.size(), 3u);  // spread over the bound, not one fixed delay
}

TEST(FlashFile, WrittenOnRequestWhileTheTargetServesOn)
{
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    SimTarget target({"--flash", flash, "--flash-size", "64K", "--erase-block", "4K"});
    PtyPeer peer(target.path());
    EXPECT_EQ(hex(peer.exchange({0xD6}, 1)), "81");
    peer.send(block_frame(0x100, Bytes(512, 0x5A)));
    // The sum is 512 * 0x5A = 0xB400. Waiting for 82 makes sure the block is programmed before the
    // signal asks for the file.
    EXPECT_EQ(hex(peer.exchange(end_frame(512 * 0x5A), 1)), "82");
    target.signal(SIGUSR2);
    Bytes image;
    // The signal gives no reply, so the file is polled for up to about 2 s. A failed read or a
    // partial size just means trying again.
    for (int i = 0; i < 200 && image.size() != 65536; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        try {
            image = read_file(flash);
        } catch (...) {
        }
    }
    ASSERT_EQ(image.size(), 65536u);
    // The block covers 0x100 to 0x2FF; the bytes on either side must still be erased.
    EXPECT_EQ(image[0xFF], 0xFF);
    EXPECT_EQ(image[0x100], 0x5A);
    EXPECT_EQ(image[0x2FF], 0x5A);
    EXPECT_EQ(image[0x300], 0xFF);
    EXPECT_TRUE(target.running());
    EXPECT_EQ(hex(peer.exchange(designation(3), 2)), "84 03");
}
