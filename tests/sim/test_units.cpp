// The target on a bench, step by step with time given by the test: units put on and taken off
// the slot, the operator's wait after a full-checksum answer, the end of the supply, a new unit's
// flash, faults aimed at one unit, and the file each unit's flash goes to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/flash.h"
#include "sim/flash_file.h"
#include "sim/status_line.h"
#include "sim/target.h"

using namespace fwsim;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kFlashSize = 64u << 10;
constexpr std::size_t kEraseBlock = 4u << 10;

struct Bench {
    explicit Bench(UnitSupply supply, FaultPlan faults = {}, Millis reply = Millis{0}, Bytes start_image = {})
        : flash(kFlashSize, kEraseBlock), target(make_target(supply, std::move(faults), reply, start_image))
    {
        target.on_rx([this](RxFate fate, std::span<const std::uint8_t>) { fates.push_back(fate); });
    }
    Target make_target(UnitSupply supply, FaultPlan faults, Millis reply, const Bytes& start_image)
    {
        flash.load(start_image);
        TargetTiming timing;
        timing.reply = reply;
        return Target(flash, timing, std::move(faults), start, supply);
    }
    Clock::time_point at(int ms) const { return start + Millis{ms}; }
    // Sends `bytes` at `ms` and returns what is due then.
    Bytes exchange(const Bytes& bytes, int ms)
    {
        target.receive(bytes, at(ms));
        return due(ms);
    }
    Bytes due(int ms)
    {
        target.advance(at(ms));
        Bytes out;
        for (auto& o : target.take_due(at(ms)))
            out.insert(out.end(), o.bytes.begin(), o.bytes.end());
        return out;
    }
    // Write mode, then a 256-byte block of `value` at 0 in a freshly erased first block.
    void write_unit(std::uint8_t value, int ms)
    {
        ASSERT_EQ(exchange({0xD6}, ms), Bytes{0x81});
        ASSERT_EQ(exchange({0x82, 0x02}, ms), (Bytes{0x84, 0x02}));
        ASSERT_EQ(exchange({0x85, 0, 0, 0, 0, 1}, ms), Bytes{0x85});
        Bytes block = {0x83, 0, 0, 0};
        block.insert(block.end(), 256, value);
        ASSERT_EQ(exchange(block, ms), Bytes{});
        const std::uint32_t sum = 256u * value;
        ASSERT_EQ(exchange({0x84, 0, 0, static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}, ms),
                  Bytes{0x82});
    }

    Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Flash flash;
    Target target;
    std::vector<RxFate> fates;
};

UnitSupply swapping_after(int ms, std::uint32_t units = 0)
{
    UnitSupply supply;
    supply.numbered = true;
    supply.swap_after = Millis{ms};
    supply.units = units;
    return supply;
}

}  // namespace

// The operator's wait runs from the end of a full-checksum answer (read or comparison); a frame
// the unit hears stops it, while bytes it ignores in write mode do not: a station that asks for
// the next unit with the write-mode request does not keep the written one on its slot.
TEST(BenchUnits, SwapComesAfterAChecksumAnswerAndAQuietTime)
{
    struct Case {
        const char* name;
        Bytes checksum;  // sent at 20 ms, answered at 30 ms (10 ms reply delay)
        Bytes then;      // sent at 60 ms
        std::optional<int> due_ms;
    };
    const Bytes fchk = {0x86};
    const Bytes fcmp = {0x89, 0x12, 0x34, 0x56, 0x78};
    const std::vector<Case> cases = {
        {"read, then nothing", fchk, {}, 130},
        {"comparison, then nothing", fcmp, {}, 130},
        {"repeated write-mode request", fchk, {0xD6}, 130},
        {"the request and the 55 FF after it", fchk, {0xD6, 0x55, 0xFF}, 130},
        {"a designation", fchk, {0x82, 0x02}, std::nullopt},
        {"the first byte of an erase", fchk, {0x85}, std::nullopt},
        {"a second read", fchk, fchk, 170},
        {"no checksum at all", {0x82, 0x02}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(swapping_after(100), {}, Millis{10});
        b.exchange({0xD6}, 0);
        b.due(10);
        b.exchange(c.checksum, 20);
        EXPECT_FALSE(b.due(30).empty());
        if (!c.then.empty())
            b.exchange(c.then, 60);
        b.due(70);
        const auto due = b.target.swap_due();
        if (!c.due_ms) {
            EXPECT_FALSE(due.has_value());
            continue;
        }
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(*due, b.at(*c.due_ms));
        ASSERT_TRUE(b.target.next_deadline().has_value());
        EXPECT_EQ(*b.target.next_deadline(), b.at(*c.due_ms)) << "the serving loop wakes for the swap";
    }
}

// An unanswered checksum request, a unit switched off and on, and a bench without a swap time
// leave the unit on the slot.
TEST(BenchUnits, NoSwapWithoutAnAnswerOrASwapTime)
{
    std::string error;
    FaultPlan silent;
    silent.rules.push_back(*parse_fault(FaultType::silent, "fchk", error));
    UnitSupply manual;
    manual.numbered = true;
    struct Case {
        const char* name;
        UnitSupply supply;
        FaultPlan faults;
        bool power_cycle;
    };
    const std::vector<Case> cases = {
        {"silent read", swapping_after(100), silent, false},
        {"switched off and on after the answer", swapping_after(100), {}, true},
        {"no swap time", manual, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(c.supply, c.faults);
        b.exchange({0xD6}, 0);
        b.exchange({0x86}, 10);
        if (c.power_cycle)
            b.target.power_cycle(b.at(20));
        EXPECT_FALSE(b.target.swap_due().has_value());
        EXPECT_FALSE(b.target.next_deadline().has_value());
    }
}

// A unit taken off leaves its flash for the caller to keep; the next one comes out of write mode,
// switched on, numbered on, with the flash of the start or erased.
TEST(BenchUnits, NewUnitComesSwitchedOnWithItsOwnFlash)
{
    const Bytes start_image(kFlashSize / 2, 0x3C);
    for (bool erased : {false, true}) {
        SCOPED_TRACE(erased ? "erased" : "as at the start");
        UnitSupply supply = swapping_after(100);
        supply.new_erased = erased;
        Bench b(supply, {}, Millis{0}, start_image);
        EXPECT_EQ(b.target.unit(), 1u);
        b.write_unit(0x5A, 0);
        b.target.take_off();
        EXPECT_TRUE(b.target.slot_empty());
        EXPECT_EQ(b.flash.bytes()[0], 0x5A) << "the unit taken off keeps its flash until the next is on";
        EXPECT_EQ(b.flash.bytes()[0x100], 0xFF);

        ASSERT_TRUE(b.target.put_on(b.at(10)));
        EXPECT_EQ(b.target.unit(), 2u);
        EXPECT_FALSE(b.target.write_mode());
        Bytes expected = erased ? Bytes{} : start_image;
        expected.resize(kFlashSize, 0xFF);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.flash.bytes().begin()));
        EXPECT_EQ(describe(b.target.view()), "fwtarget: unit 2: waiting for the write-mode request");
        // Nothing is answered before write mode: the new unit starts at the request.
        EXPECT_EQ(b.exchange({0x82, 0x01}, 20), Bytes{});
        b.write_unit(0xA5, 30);
        EXPECT_EQ(b.flash.bytes()[0], 0xA5);
        EXPECT_EQ(describe(b.target.view()), "fwtarget: unit 2: write mode, code 2 (256 B)");
    }
}

// Once the last unit of the supply is off the slot nothing answers, a power cycle brings nothing
// back, and the status line says that the supply has ended.
TEST(BenchUnits, SupplyEndsAfterItsLastUnit)
{
    Bench b(swapping_after(50, 2));
    b.write_unit(0x11, 0);
    b.target.take_off();
    ASSERT_TRUE(b.target.put_on(b.at(10)));
    b.target.take_off();
    EXPECT_FALSE(b.target.put_on(b.at(20)));
    EXPECT_TRUE(b.target.slot_empty());
    EXPECT_EQ(b.target.unit(), 2u);
    b.target.power_cycle(b.at(30));
    b.fates.clear();
    EXPECT_EQ(b.exchange({0xD6}, 40), Bytes{});
    EXPECT_EQ(b.exchange({0x86}, 50), Bytes{});
    EXPECT_EQ(b.fates, (std::vector<RxFate>{RxFate::ignored, RxFate::ignored}));
    EXPECT_FALSE(b.target.next_deadline().has_value());
    EXPECT_EQ(describe(b.target.view()), "fwtarget: no unit on the slot: the supply has ended after unit 2");
}

// --off-after counts the bytes of the whole run: a unit put on before the count is reached does
// not cancel it, and the unit on the slot then is switched off at the byte.
TEST(BenchUnits, SwitchOffCountsOverTheRun)
{
    FaultPlan faults;
    faults.off_after = 5;
    Bench b(swapping_after(100), faults);
    EXPECT_EQ(b.exchange({0xD6, 0x82, 0x02}, 0), (Bytes{0x81, 0x84, 0x02}));
    b.target.take_off();
    ASSERT_TRUE(b.target.put_on(b.at(10)));
    EXPECT_EQ(b.exchange({0xD6}, 20), Bytes{0x81});
    EXPECT_EQ(b.exchange({0x82, 0x02}, 30), Bytes{}) << "switched off at the fifth byte of the run";
    EXPECT_FALSE(b.target.powered());
    EXPECT_EQ(describe(b.target.view()), "fwtarget: unit 2: switched off (SIGUSR1 switches it on)");
}

TEST(BenchUnits, UnnumberedTargetKeepsItsStatusLine)
{
    Bench b(UnitSupply{});
    EXPECT_EQ(b.target.unit(), 0u);
    EXPECT_EQ(describe(b.target.view()), "fwtarget: waiting for the write-mode request");
}

// A fault rule with #U hits unit U alone and counts its @N on that unit; without #U the count
// runs over every unit.
TEST(BenchUnits, FaultsAimedAtAUnit)
{
    struct Case {
        const char* rule;
        std::vector<std::vector<std::uint8_t>> erase_heads;  // per unit, each of its two erases
    };
    const std::vector<Case> cases = {
        {"erase:0x20#3", {{0x85, 0x85}, {0x85, 0x85}, {0x88, 0x88}}},
        {"erase:0x20@1#3", {{0x85, 0x85}, {0x85, 0x85}, {0x88, 0x85}}},
        {"erase:0x20@2#2", {{0x85, 0x85}, {0x85, 0x88}, {0x85, 0x85}}},
        {"erase:0x20@3", {{0x85, 0x85}, {0x88, 0x85}, {0x85, 0x85}}},
        {"erase:0x20", {{0x88, 0x88}, {0x88, 0x88}, {0x88, 0x88}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::string error;
        const auto rule = parse_fault(FaultType::status, c.rule, error);
        ASSERT_TRUE(rule.has_value()) << error;
        FaultPlan faults;
        faults.rules.push_back(*rule);
        Bench b(swapping_after(100), faults);
        int ms = 0;
        for (std::size_t unit = 0; unit < c.erase_heads.size(); ++unit) {
            if (unit > 0) {
                b.target.take_off();
                ASSERT_TRUE(b.target.put_on(b.at(ms)));
            }
            ASSERT_EQ(b.exchange({0xD6}, ms), Bytes{0x81});
            for (std::uint8_t head : c.erase_heads[unit]) {
                const Bytes answer = b.exchange({0x85, 0, 0, 0, 0, 1}, ++ms);
                ASSERT_FALSE(answer.empty());
                EXPECT_EQ(answer[0], head) << "unit " << unit + 1;
            }
        }
    }
}

TEST(BenchUnits, EachUnitsFlashFile)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"flash.bin", "flash.3.bin"},   {"run/flash.bin", "run/flash.3.bin"},
        {"run/flash", "run/flash.3"},   {"run.d/flash", "run.d/flash.3"},
        {"run/.flash", "run/.flash.3"}, {"run/flash.tar.bin", "run/flash.tar.3.bin"},
    };
    for (const auto& [path, unit_path] : cases)
        EXPECT_EQ(unit_flash_path(path, 3), unit_path) << path;
}
