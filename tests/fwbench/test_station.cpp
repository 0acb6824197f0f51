// A station on slots of paced simulators that swap their units as an operator would: every unit
// written once, each unit's flash, one final record per unit in the station database, the
// counters, the flag of a slot that fails three in a row, a killed station and its restart, and
// the two stops.
#include "fwbench/station_fixture.h"

namespace {

using namespace station_test;
using namespace fwtest;
using nlohmann::json;

// Four slots of five units each: slot 2's units 3 to 5 fail their erase (the slot is flagged
// after the third), slot 4's simulator is killed in the middle of its second unit and started
// again on the same path with two new units.
TEST_F(Station, WritesEveryUnitOnceAndRecordsEachInTheDatabase)
{
    add_slot({}, 5);
    add_slot({"--status", "erase:9#3", "--status", "erase:9#4", "--status", "erase:9#5"}, 5);
    add_slot({}, 5);
    add_slot({}, 5);
    start_station({});
    ASSERT_TRUE(wait_until([&] { return sims_[3]->output().find("unit 2 on") != std::string::npos; }, 30s))
        << output();
    // In the middle of the second unit's write: its progress has begun.
    const size_t before = progress_lines_of(links_[3]);
    ASSERT_TRUE(wait_until([&] { return writing_lines_of(links_[3]) >= 2 && progress_lines_of(links_[3]) > before; },
                           30s))
        << output();
    // As a by-id link of a USB adapter pulled out, the slot's name goes with its device: no writer
    // opens a pseudo-terminal that another program takes meanwhile under the same number.
    sims_[3]->stop(5s, SIGKILL);
    std::filesystem::remove(links_[3]);
    // The operator puts the next unit on once the slot has shown its FAIL: a unit switched on
    // while the last one's writer still sends would take a request byte out of its data.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto lines = finals();
            return std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["slot"] == 4 && l["outcome"] == "failed"; });
        },
        30s))
        << output();
    start_sim(4, {}, 2, "flash4b");
    ASSERT_TRUE(wait_until([&] { return supply_ended(1) && supply_ended(2) && supply_ended(3) && supply_ended(4); },
                           90s))
        << output() << "\nslot 4's simulator: " << sims_[3]->output() << slot_files(4);
    // The last units' records come once their writers have ended.
    ASSERT_TRUE(wait_until([&] { return finals().size() >= 19; }, 30s)) << output();
    ::kill(station_, SIGINT);
    const ExitStatus status = wait_station();
    EXPECT_TRUE(status.exited_with(1)) << status.describe() << "\n" << output();

    // One final record per unit, in the file and in the database alike.
    const std::vector<json> lines = finals();
    ASSERT_EQ(lines.size(), 19u) << output();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units"), "19");
    EXPECT_EQ(scalar(db(), "SELECT count(DISTINCT unit) FROM units"), "19");
    EXPECT_EQ(scalar(db(), "PRAGMA integrity_check"), "ok");
    const auto by_slot = query(db(), "SELECT slot, group_concat(outcome, ',') FROM "
                                     "(SELECT slot, outcome FROM units ORDER BY unit) GROUP BY slot ORDER BY slot");
    ASSERT_EQ(by_slot.size(), 4u);
    EXPECT_EQ(by_slot[0][1], "written,written,written,written,written");
    EXPECT_EQ(by_slot[1][1], "written,written,failed,failed,failed");
    EXPECT_EQ(by_slot[2][1], "written,written,written,written,written");
    EXPECT_EQ(by_slot[3][1], "written,failed,written,written")
        << scalar(db(), "SELECT group_concat(unit || ' ' || outcome || ' ' || COALESCE(code, '-') || ' ' || message, '\n')"
                        " FROM units WHERE slot = 4")
        << slot_files(4);
    EXPECT_EQ(scalar(db(), "SELECT group_concat(DISTINCT code) FROM units WHERE slot = 2 AND outcome = 'failed'"),
              "29");
    EXPECT_EQ(scalar(db(), "SELECT device_lost FROM units WHERE slot = 4 AND outcome = 'failed'"), "1");

    // Each unit written is in its own flash file as in the image; a failed erase left its unit
    // as it came.
    for (const char* flash : {"flash1", "flash3"})
        for (int unit = 1; unit <= 5; ++unit)
            expect_flash_written(unit_flash(flash, unit));
    for (int unit = 1; unit <= 2; ++unit) {
        expect_flash_written(unit_flash("flash2", unit));
        expect_flash_written(unit_flash("flash4b", unit));
    }
    expect_flash_written(unit_flash("flash4", 1));

    // The counters shown equal the database's, and the slot that failed three in a row is flagged.
    const std::string out = output();
    EXPECT_NE(out.find("today: passed 15  failed 4"), std::string::npos) << out;
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'written'"), "15");
    std::smatch flagged;
    EXPECT_TRUE(std::regex_search(out, flagged, std::regex("slot2: 2 passed, 3 failed, failures: 29 x3 \\(flagged: 3 failed in a row\\)"))) << out;
    EXPECT_EQ(out.find("slot1: 5 passed, 0 failed (flagged"), std::string::npos);
}

}  // namespace

namespace {

// The first Ctrl-C lets the units being written finish and starts no new one; a second one
// stops them at once.
TEST_F(Station, TheFirstStopLetsTheUnitsFinishAndTheSecondStopsThemAtOnce)
{
    for (const int stops : {1, 2}) {
        SCOPED_TRACE(stops == 1 ? "one Ctrl-C" : "two Ctrl-C");
        links_.clear();
        sims_.clear();
        std::filesystem::remove(db());
        std::filesystem::remove(results());
        std::filesystem::remove(dir_.file("station.out"));
        add_slot({}, 3);
        add_slot({}, 3);
        start_station({});
        ASSERT_TRUE(wait_until([&] { return writing_lines_of(links_[0]) == 1 && writing_lines_of(links_[1]) == 1; },
                               20s))
            << output();
        // Two signals of a kind sent at once are one; the second comes once the first is taken.
        ::kill(station_, SIGINT);
        if (stops == 2) {
            ASSERT_TRUE(wait_until([&] { return output().find("stopping: ") != std::string::npos; }, 5s)) << output();
            ::kill(station_, SIGINT);
        }
        const ExitStatus status = wait_station(20s);
        EXPECT_TRUE(status.exited_with(stops == 1 ? 0 : 1)) << status.describe() << "\n" << output();
        const std::vector<json> lines = finals();
        ASSERT_EQ(lines.size(), 2u) << output();
        for (const json& line : lines)
            EXPECT_EQ(line["outcome"], stops == 1 ? "written" : "stopped") << line.dump();
        EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units"), "2");
        EXPECT_EQ(writing_lines_of(links_[0]) + writing_lines_of(links_[1]), 2u) << output();
    }
}

// A station killed in the middle of two writes and started again on the same database: every
// unit that had ended is there once, the two that were being written are recorded as stopped
// when it starts again, and the units after them are numbered on.
TEST_F(Station, AKilledStationLosesNoEndedUnitAndCountsNothingTwice)
{
    add_slot({}, 4);
    add_slot({}, 4);
    start_station({});
    ASSERT_TRUE(wait_until(
        [&] { return finals().size() >= 2 && writing_lines_of(links_[0]) == 2 && writing_lines_of(links_[1]) == 2; },
        30s))
        << output();
    ::kill(station_, SIGKILL);
    wait_station();
    const size_t ended_before = finals().size();
    ASSERT_EQ(ended_before, 2u);
    // The writers left behind end at the end of their keys, each after its item 4, whose walk ends
    // with a full-checksum read: the simulated operator then takes its unit off and puts unit 3 on.
    ASSERT_TRUE(wait_until([&] { return processes_in(dir_.path()) == 0; }, 20s));
    for (size_t slot = 1; slot <= 2; ++slot)
        ASSERT_TRUE(wait_until([&] { return sims_[slot - 1]->output().find("unit 3 on") != std::string::npos; }, 10s))
            << sims_[slot - 1]->output();
    start_station({});
    ASSERT_TRUE(wait_until([&] { return supply_ended(1) && supply_ended(2); }, 60s)) << output();
    ASSERT_TRUE(wait_until([&] { return finals().size() >= ended_before + 2 + 4; }, 20s))
        << output() << "\nthe simulators: " << sims_[0]->output() << "\n" << sims_[1]->output();
    ::kill(station_, SIGINT);
    wait_station();

    EXPECT_EQ(scalar(db(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units"), "8");
    EXPECT_EQ(scalar(db(), "SELECT count(DISTINCT unit) FROM units"), "8");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'stopped'"), "2");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'written'"), "6");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units_under_way"), "0");
    // The units that had ended before the kill are there as they were recorded.
    const std::vector<json> lines = finals();
    for (size_t i = 0; i < ended_before; ++i)
        EXPECT_EQ(scalar(db(), "SELECT outcome FROM units WHERE unit = " + std::to_string(lines[i]["unit"].get<int>())),
                  lines[i]["outcome"].get<std::string>());
}

}  // namespace

namespace {

// On a terminal: a header, a row per slot that stays within the width, PASS and FAIL in colour
// with a bell on FAIL, the flag of a slot whose last three failed, and the counters under them.
TEST_F(Station, TheTableOnATerminal)
{
    add_slot({}, 2);
    add_slot({"--status", "erase:9"}, 3);
    PtySession session;
    session.set_size(24, 80);
    session.start({bin_path("fwbench"), "--station", "--db", db(), kParameterFile, "good=" + links_[0],
                   "bad=" + links_[1]},
                  {}, dir_.path());
    ASSERT_TRUE(wait_until([&] { return supply_ended(1) && supply_ended(2); }, 30s)) << session.screen();
    ASSERT_TRUE(session.wait_for("passed 2  failed 3", 10s)) << session.screen();
    session.send("\x03");
    const auto status = session.wait_exit(10s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    const std::string raw = session.raw();
    EXPECT_NE(raw.find("\x1b[1;97;42m PASS \x1b[0m"), std::string::npos);
    EXPECT_NE(raw.find("\x1b[1;97;41m FAIL \x1b[0m"), std::string::npos);
    EXPECT_NE(raw.find('\a'), std::string::npos);
    const std::string screen = session.screen();
    EXPECT_NE(screen.find("SLOT  NOW"), std::string::npos) << screen;
    EXPECT_NE(screen.find("CHECK FIXTURE: 3 failed in a row"), std::string::npos) << screen;
    EXPECT_NE(screen.find("failures: 29 x3"), std::string::npos) << screen;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        // What a carriage return starts again is what the terminal's row holds.
        const std::string row = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
        EXPECT_LE(row.size(), 80u) << row;
    }
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'failed' AND slot = 2"), "3");
}

}  // namespace
