// Every unit its own value on a station of swapping simulators: each flash holds the base image
// with its unit's value and no value is in two flashes, through an erase that fails before the
// value's block (the value goes to a later unit), a unit pulled out after it and a killed
// station (their values void); a list that runs out; the checks at the start; a base image that
// changes during the shift.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fwbench/station_fixture.h"

namespace {

using namespace station_test;
using namespace fwtest;
using nlohmann::json;

constexpr uint32_t kFrom = 0x1FFF0, kTo = 0x23FF0;  // the write range, the value in its first block
constexpr uint32_t kSerialAt = 0x1FFF0;
const std::vector<std::string> kNumbers{"--serial", "0x1FFF0:u32le", "--serial-start", "1000"};

std::string serial_image()
{
    std::mt19937 rng(23);
    std::string data(kTo - kFrom, '\0');
    for (char& b : data)
        b = static_cast<char>(rng());
    return image_with(kFlashSize, 0xFF, kFrom, data);
}

std::string u32le(uint32_t n)
{
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

class SerialStation : public Station {
protected:
    void SetUp() override
    {
        Station::SetUp();
        write_parameters(byte_sum(serial_image()));
        dir_.write(kImageFile, serial_image());
    }
    void write_parameters(uint32_t line72)
    {
        char line[16];
        std::snprintf(line, sizeof line, "72:%08X", line72);
        dir_.write(kParameterFile, parameter_text({"50:1500", "51:3000", "52:3000", "53:3000", "54:3000", "60:PROG",
                                                   "62:10000 2", "63:1FFF0 23FF0", "70:C:\\IMAGE.BIN", line},
                                                  115200));
    }

    // The last event the station said of a slot: "writing", "verifying", or a verdict's word.
    std::string last_event(const std::string& name) const
    {
        const std::string out = read_file(dir_.file("station.out"));
        const size_t at = out.rfind(name + ": unit ");
        if (at == std::string::npos)
            return "";
        const size_t word = out.find(' ', at + name.size() + 7) + 1;
        return out.substr(word, out.find_first_of(" \n", word) - word);
    }
    int64_t progress_bytes(const std::string& device) const
    {
        int64_t bytes = 0;
        if (dir_.exists("results.jsonl"))
            for (const json& line : read_json_lines_so_far(results()))
                if (line.contains("progress") && line.value("device", "").find(device) != std::string::npos)
                    bytes = line["progress"].value("bytes", int64_t{0});
        return bytes;
    }
    // The flash files of every unit the simulators took off, by name.
    std::map<std::string, std::string> unit_flashes() const
    {
        std::map<std::string, std::string> flashes;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            if (name.rfind("flash", 0) == 0 && std::count(name.begin(), name.end(), '.') == 2)
                flashes[name] = read_file(entry.path());
        }
        return flashes;
    }
    // A flash written whole: the base image's range but for the value's bytes, which it returns.
    static std::optional<std::string> written_value(const std::string& flash, size_t width)
    {
        const std::string base = serial_image();
        if (flash.size() != base.size() || flash.compare(kFrom, kSerialAt - kFrom, base, kFrom, kSerialAt - kFrom) != 0 ||
            flash.compare(kSerialAt + width, kTo - kSerialAt - width, base, kSerialAt + width, kTo - kSerialAt - width) != 0)
            return std::nullopt;
        return flash.substr(kSerialAt, width);
    }
    // No value is in two flashes: every flash's bytes at the value's place that are not erased.
    void expect_no_value_twice(size_t width) const
    {
        std::map<std::string, std::string> holder;
        for (const auto& [name, flash] : unit_flashes()) {
            const std::string value = flash.substr(kSerialAt, width);
            if (value == std::string(width, '\xFF'))
                continue;
            const auto [at, fresh] = holder.emplace(value, name);
            EXPECT_TRUE(fresh) << name << " holds the value of " << at->second;
        }
    }
    // The expected full checksum of a unit with `value` at kSerialAt.
    static uint32_t fullsum_with(const std::string& value)
    {
        const std::string base = serial_image();
        return byte_sum(base) + byte_sum(value) - byte_sum(base, kSerialAt, kSerialAt + value.size());
    }
};

// Four slots of five units: twenty flashes, each the base image with its own number, the twenty
// numbers those of the records and the database, each unit compared against its own checksum.
TEST_F(SerialStation, EveryUnitGetsItsOwnNumberAndChecksum)
{
    for (int slot = 0; slot < 4; ++slot)
        add_slot({}, 5);
    start_station(kNumbers);
    ASSERT_TRUE(wait_until([&] { return supply_ended(1) && supply_ended(2) && supply_ended(3) && supply_ended(4); },
                           120s))
        << output();
    ASSERT_TRUE(wait_until([&] { return finals().size() >= 20; }, 20s)) << output();
    ::kill(station_, SIGINT);
    const ExitStatus status = wait_station();
    EXPECT_TRUE(status.exited_with(0)) << status.describe() << "\n" << output();
    EXPECT_NE(output().find("is the byte sum of the write-data file C:\\IMAGE.BIN"), std::string::npos) << output();

    const std::vector<json> lines = finals();
    ASSERT_EQ(lines.size(), 20u) << output();
    std::set<uint32_t> numbers;
    std::map<int, int> taken_off;  // units each slot's simulator has taken off
    for (const json& line : lines) {
        SCOPED_TRACE(line.dump());
        ASSERT_EQ(line["outcome"], "written");
        ASSERT_TRUE(line["serial"].is_string());
        const uint32_t number = static_cast<uint32_t>(std::stoul(line["serial"].get<std::string>()));
        numbers.insert(number);
        EXPECT_EQ(line["serial_state"], "spent");
        // The unit's own checksum, compared by its writer and kept in its own checksum file.
        EXPECT_EQ(line["expected_fullsum"], fullsum_with(u32le(number)));
        EXPECT_EQ(line["fullsum"], line["expected_fullsum"]);
        const std::string sums = read_file(dir_.file(line["folder"].get<std::string>() + "/W.SUM"));
        char full[16];
        std::snprintf(full, sizeof full, "FULL:%08X", fullsum_with(u32le(number)));
        EXPECT_NE(sums.find(full), std::string::npos) << sums;
        EXPECT_EQ(scalar(db(), "SELECT serial FROM units WHERE unit = " + std::to_string(line["unit"].get<int>())),
                  line["serial"].get<std::string>());
        // The slot's k-th unit is its simulator's k-th.
        const int slot = line["slot"].get<int>();
        const std::string flash = read_file(unit_flash("flash" + std::to_string(slot), ++taken_off[slot]));
        EXPECT_EQ(written_value(flash, 4), u32le(number));
    }
    // The shift's report has each unit's number.
    const ProcessResult report =
        run_piped({bin_path("fwbench"), "report", "--db", db(), "--csv", "units.csv"}, "", {}, dir_.path(), 20s);
    ASSERT_TRUE(report.status.exited_with(0)) << report.err;
    const std::string csv = dir_.read("units.csv");
    EXPECT_TRUE(csv.substr(0, csv.find("\r\n")).ends_with(",device_lost,serial,serial_state")) << csv.substr(0, 300);
    for (const json& line : lines)
        EXPECT_NE(csv.find("," + line["serial"].get<std::string>() + ",spent\r\n"), std::string::npos);
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(*numbers.begin(), 1000u);
    EXPECT_EQ(*numbers.rbegin(), 1019u);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM serial_values WHERE state = 'spent'"), "20");
    // What the slots held when the station stopped went back.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM serial_values WHERE state IN ('held', 'taken')"), "0");
    expect_no_value_twice(4);
}

// A station killed while all four slots write, and started again; then a failed erase gives its
// value to a later unit, and a unit pulled out after its value's block voids it.
TEST_F(SerialStation, NoValueIsInTwoFlashesThroughFaultsAndAKilledStation)
{
    add_slot({"--status", "erase:9#2"}, 3);
    add_slot({}, 3);
    add_slot({}, 3);
    add_slot({}, 3);
    start_station(kNumbers);
    ASSERT_TRUE(wait_until(
        [&] {
            return std::all_of(links_.begin(), links_.end(), [&](const std::string& l) { return last_event(l) == "writing"; });
        },
        30s))
        << output();
    ::kill(station_, SIGKILL);
    wait_station();
    // The writers left behind end after their item 4; the simulated operator puts unit 2 on.
    ASSERT_TRUE(wait_until([&] { return processes_in(dir_.path()) == 0; }, 20s));
    for (size_t slot = 1; slot <= 4; ++slot)
        ASSERT_TRUE(wait_until([&] { return sims_[slot - 1]->output().find("unit 2 on") != std::string::npos; }, 10s))
            << sims_[slot - 1]->output();
    start_station(kNumbers);

    // Slot 2's unit 2 is pulled out once the block with its value has gone.
    ASSERT_TRUE(wait_until([&] { return progress_bytes(links_[1]) >= 1024; }, 30s)) << output();
    sims_[1]->stop(5s, SIGKILL);
    std::filesystem::remove(links_[1]);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto l = finals();
            return std::any_of(l.begin(), l.end(), [](const json& f) { return f["slot"] == 2 && f["outcome"] == "failed"; });
        },
        30s))
        << output();
    start_sim(2, {}, 1, "flash2b");
    ASSERT_TRUE(wait_until([&] { return supply_ended(1) && supply_ended(2) && supply_ended(3) && supply_ended(4); },
                           90s))
        << output();
    ASSERT_TRUE(wait_until([&] { return finals().size() >= 12; }, 20s)) << output();
    ::kill(station_, SIGINT);
    wait_station();

    const auto by_state = [&](const std::string& where) {
        return query(db(), "SELECT serial FROM units WHERE " + where + " ORDER BY unit");
    };
    // The four units of the killed station: stopped, their values void.
    EXPECT_EQ(by_state("outcome = 'stopped' AND serial_state = 'void'").size(), 4u) << output();
    // The pulled unit: failed with its device gone, its value void.
    const auto pulled = by_state("slot = 2 AND outcome = 'failed' AND device_lost = 1 AND serial_state = 'void'");
    ASSERT_EQ(pulled.size(), 1u);
    // The failed erase: its value went back, and a later unit passed with it.
    const auto returned = by_state("slot = 1 AND outcome = 'failed' AND serial_state = 'returned'");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'written' AND serial = '" + returned[0][0] + "'"),
              "1");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units WHERE outcome = 'written'"), "6");
    EXPECT_EQ(scalar(db(), "SELECT count(DISTINCT serial) FROM units WHERE serial_state IN ('spent', 'void')"),
              scalar(db(), "SELECT count(*) FROM units WHERE serial_state IN ('spent', 'void')"));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units_under_way"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM serial_values WHERE state IN ('held', 'taken')"), "0");
    // Every flash written whole holds a spent or void value of the ledger; no value is in two.
    for (const auto& [name, flash] : unit_flashes())
        if (const auto value = written_value(flash, 4)) {
            uint32_t n = 0;
            std::memcpy(&n, value->data(), 4);
            EXPECT_NE(scalar(db(), "SELECT state FROM serial_values WHERE value = '" + std::to_string(n) + "'"), "free")
                << name;
        }
    expect_no_value_twice(4);
}

// Ten MAC addresses for twelve units: ten are written, then every slot stops.
TEST_F(SerialStation, AListThatRunsOutStopsEverySlot)
{
    std::string macs;
    for (int i = 0; i < 10; ++i)
        macs += "02:00:5E:10:00:" + std::string(1, "0123456789"[i]) + "A\n";
    dir_.write("macs.txt", macs);
    // Without a line 72 that the image's sum gives, the units' checksums are read, not compared.
    write_parameters(0x12345678);
    for (int slot = 0; slot < 4; ++slot)
        add_slot({}, 3);
    start_station({"--serial", "0x1FFF0:hex:6", "--serial-list", "macs.txt", "--no-compare"});
    const ExitStatus status = wait_station(90s);
    EXPECT_TRUE(status.exited_with(0)) << status.describe() << "\n" << output();
    const std::string out = output();
    for (const std::string& link : links_)
        EXPECT_NE(out.find(link + ": the list is used up"), std::string::npos) << out;
    const std::vector<json> lines = finals();
    ASSERT_EQ(lines.size(), 10u) << out;
    std::set<std::string> given;
    for (const json& line : lines) {
        EXPECT_EQ(line["outcome"], "written") << line.dump();
        given.insert(line["serial"].get<std::string>());
    }
    EXPECT_EQ(given.size(), 10u);
    EXPECT_EQ(*given.begin(), "02005E10000A");
    // A simulator keeps a unit's flash once it has taken the unit off, a moment after its verdict.
    const auto with_a_mac = [&] {
        std::set<std::string> macs;
        for (const auto& [name, flash] : unit_flashes())
            if (const auto value = written_value(flash, 6))
                macs.insert(*value);
        return macs;
    };
    ASSERT_TRUE(wait_until([&] { return with_a_mac().size() >= 10; }, 10s)) << with_a_mac().size();
    for (const std::string& mac : with_a_mac())
        EXPECT_EQ(mac.substr(0, 5), std::string("\x02\x00\x5E\x10\x00", 5));
    expect_no_value_twice(6);
}

// What cannot give every unit its own value is refused before anything starts.
TEST_F(SerialStation, ValuesThatCannotBeHadAreRefusedAtTheStart)
{
    dir_.write("bad.txt", "02:00:5E:10:00:01\n\n02:00:5E:10:00\n");
    dir_.write("twice.txt", "7\n8\n007\n");
    dir_.write("WRONG.DAT", read_file(dir_.file(kParameterFile)).replace(
                                read_file(dir_.file(kParameterFile)).find("72:"), 11, "72:00000001"));
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--serial", "0x1FFF0:hex:6", "--serial-list", "bad.txt"}, "bad.txt line 3: \"02:00:5E:10:00\" is not 6 bytes"},
        {{"--serial", "0x1FFF0:ascii:3", "--serial-list", "twice.txt"}, "twice.txt line 3: \"007\" is given on line 1"},
        {{"--serial", "0x1FFF0:hex:6"}, "hex values come from a list"},
        {{"--serial", "0x23FEE:u32le"}, "are not inside one write range (line 63)"},
        {{"--serial", "0x1FFF0:u16"}, "--serial needs ADDRESS:FORMAT"},
        {{"--serial", "0x1FFF0:ascii:3", "--serial-start", "1000"}, "--serial-start 1000 does not fit"},
        {{"--serial", "0x1FFF0:u32le", "--serial-step", "0"}, "--serial-step needs a whole number, 1 or more"},
        {{"--serial", "0x1FFF0:u32le", "--keys", "k"}, "--keys cannot be given with it"},
        {{"--serial-start", "5"}, "go with --serial"},
        {{"--serial", "0x1FFF0:u32le", "--serial-list", "missing.txt"}, "cannot read the list of values missing.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> argv{bin_path("fwbench"), "--station", "--db", db()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {kParameterFile, "/dev/null"});
        const ProcessResult result = run_piped(argv, "", {}, dir_.path(), 10s);
        EXPECT_TRUE(result.status.exited_with(2)) << result.status.describe();
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    // A line 72 that is not the image's byte sum cannot be adjusted for each unit.
    const ProcessResult wrong = run_piped({bin_path("fwbench"), "--station", "--db", db(), "--serial", "0x1FFF0:u32le",
                                           "WRONG.DAT", "/dev/null"},
                                          "", {}, dir_.path(), 10s);
    EXPECT_TRUE(wrong.status.exited_with(2));
    EXPECT_NE(wrong.err.find("line 72 (00000001) is not the byte sum of the write-data file C:\\IMAGE.BIN"),
              std::string::npos)
        << wrong.err;
    EXPECT_NE(wrong.err.find("--no-compare"), std::string::npos) << wrong.err;
    const ProcessResult batch =
        run_piped({bin_path("fwbench"), "--serial", "0x1FFF0:u32le", kParameterFile, "/dev/null"}, "", {}, dir_.path(), 10s);
    EXPECT_NE(batch.err.find("--serial is an option of a station"), std::string::npos) << batch.err;
    EXPECT_FALSE(dir_.exists("fwbench-units"));
    EXPECT_FALSE(dir_.exists("station.db"));
}

// The base image changed while the station runs: no new unit starts on any slot, and the units
// being written finish with the values of the image they began with.
TEST_F(SerialStation, ABaseImageThatChangesStopsNewUnits)
{
    add_slot({}, 4);
    add_slot({}, 4);
    start_station(kNumbers);
    ASSERT_TRUE(wait_until([&] { return finals().size() >= 1; }, 30s)) << output();
    std::string changed = serial_image();
    changed[kTo - 1] = static_cast<char>(changed[kTo - 1] ^ 0x01);
    dir_.write(kImageFile, changed);
    const ExitStatus status = wait_station(30s);
    EXPECT_TRUE(status.exited_with(1)) << status.describe() << "\n" << output();
    EXPECT_NE(output().find("the write-data file C:\\IMAGE.BIN changed since the station started"), std::string::npos)
        << output();
    EXPECT_NE(output().find("no new unit on any slot"), std::string::npos) << output();
    const std::vector<json> lines = finals();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 4u) << output();
    for (const json& line : lines)
        EXPECT_EQ(line["outcome"], "written") << line.dump();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM serial_values WHERE state IN ('held', 'taken')"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM units_under_way"), "0");
}

}  // namespace
