// The station database: records stored whole and read back, its counters, its schema and its
// version, the errors of a file that cannot be used, and what a SIGKILL of the writing process
// and a second process on the same file leave, and a disk that takes no more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "fwbench/counters.h"
#include "fwbench/iso_time.h"
#include "fwbench/records_fixture.h"
#include "fwbench/serial_values.h"
#include "fwbench/station_db.h"
#include "support/files.h"

namespace {

using namespace fwtest;
using fwbench::Outcome;
using fwbench::StationDb;

// Each test works on a database file in a temporary folder of its own. The tests open further
// connections to that file, through Sql or a forked process, so they check what is really stored
// and not only what the writing connection answers.
class StationDbTest : public ::testing::Test {
protected:
    void SetUp() override { use_test_zone(); }
    // A failed open is reported with its error text and the null pointer is passed on to the
    // caller. A call whose result is dropped opens and closes the file at once, which is enough to
    // leave the schema in it.
    std::unique_ptr<StationDb> open_db(StationDb::Access access = StationDb::Access::write)
    {
        std::string error;
        auto db = StationDb::open(path, access, error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    TempDir dir;
    // Built from dir, so dir has to stay declared above it: members are initialised in the order
    // of their declaration.
    std::string path = dir.file("fwbench.db");
    const int64_t shift_start = zone_time(2026, 12, 31, 6);
};

// An instant needs seconds and an offset, a local time must have no offset, and each parser
// refuses the form of the other. The first four instants are one moment: 08:00 at +02:00, 06:00 at
// Z, the same with a fraction that is dropped, and 03:30 at -02:30, since 3:30 plus 2:30 is 6:00.
TEST(IsoTime, InstantsAndLocalTimes)
{
    // This test does not use the fixture, so it sets the zone itself; the local times below depend
    // on it.
    use_test_zone();
    const int64_t eight = zone_time(2026, 12, 31, 8);
    const struct {
        const char* text;
        // Empty means that the text must be refused. 29 February is taken for 2024, a leap year,
        // and refused for 2026, so the day is checked against its month and year.
        std::optional<int64_t> instant;
    } instants[] = {
        {"2026-12-31T08:00:00+02:00", eight},
        {"2026-12-31T06:00:00Z", eight},
        {"2026-12-31T06:00:00.750Z", eight},
        {"2026-12-31T03:30:00-0230", eight},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2026-12-31T08:00:00", std::nullopt},  // no offset: no instant
        {"2026-12-31T08:00Z", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-31T24:00:00Z", std::nullopt},
        {"2026-12-31T08:00:00+02:00 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : instants)
        EXPECT_EQ(fwbench::parse_iso_instant(c.text), c.instant) << c.text;

    const struct {
        const char* text;
        std::optional<int64_t> local;
        bool date_only;
    } locals[] = {
        {"2026-12-31T08:00", eight, false},
        {"2026-12-31T08:00:30", eight + 30, false},
        {"2026-12-31", zone_time(2026, 12, 31, 0), true},
        {"2026-12-31T8:00", std::nullopt, false},
        {"2026-13-01", std::nullopt, false},
        {"31.12.2026", std::nullopt, false},
        {"2026-12-31T08:00+02:00", std::nullopt, false},
        {"yesterday", std::nullopt, false},
        {"2026-12-31 08:00", std::nullopt, false},
    };
    for (const auto& c : locals) {
        // Starts as the opposite of what is expected, so a parser that leaves the flag untouched
        // fails the check.
        bool date_only = !c.date_only;
        EXPECT_EQ(fwbench::parse_local_time(c.text, &date_only), c.local) << c.text;
        // The flag is checked for accepted texts only; what it holds after a refusal is left open.
        if (c.local) {
            EXPECT_EQ(date_only, c.date_only) << c.text;
        }
    }
    EXPECT_EQ(fwbench::local_iso(eight), "2026-12-31T08:00:00+02:00");
    EXPECT_EQ(fwbench::local_day_start(eight + 3600), zone_time(2026, 12, 31, 0));
    // 1799 seconds after 08:00 is 08:29:59, which still belongs to the hour that began at 08:00.
    EXPECT_EQ(fwbench::local_hour_start(eight + 1799), eight);
}

TEST_F(StationDbTest, RecordReadsBackWholeWithItsRanges)
{
    auto db = open_db();
    fwbench::FinalRecord written = unit_record(7, 3, shift_start, 41.25, Outcome::written);
    // Quotes, a comma and markup characters must come back as they went in, so the text may not be
    // pasted into SQL or escaped on its way to the file.
    written.label = "it's \"A\", <b>&";
    written.device_lost = true;
    fwbench::FinalRecord failed = unit_record(8, 3, shift_start + 60, 3.5, Outcome::failed, 15,
                                              "WSM BUSY occurred.  --- transfering sector address = 0 H");
    // A value above 2^31: kept in a signed 32-bit integer on the way, it would come back negative.
    failed.expected_fullsum = 0xDEADBEEFu;
    std::string error;
    int64_t first = 0, second = 0;
    ASSERT_TRUE(db->record(written, error, &first)) << error;
    ASSERT_TRUE(db->record(failed, error, &second)) << error;
    EXPECT_LT(first, second);

    std::vector<fwbench::StoredUnit> units;
    // The window of one hour holds both starts, at 0 and 60 seconds, and the units are expected in
    // the order in which they were stored.
    ASSERT_TRUE(db->units(shift_start, shift_start + 3600, units, error)) << error;
    ASSERT_EQ(units.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const fwbench::FinalRecord& want = i == 0 ? written : failed;
        const fwbench::FinalRecord& got = units[i].record;
        EXPECT_EQ(units[i].id, i == 0 ? first : second);
        EXPECT_EQ(got.run, want.run);
        EXPECT_EQ(got.unit, want.unit);
        EXPECT_EQ(got.slot, want.slot);
        EXPECT_EQ(got.label, want.label);
        EXPECT_EQ(got.device, want.device);
        EXPECT_EQ(got.folder, want.folder);
        EXPECT_EQ(got.deliverable, want.deliverable);
        EXPECT_EQ(got.paramfile, want.paramfile);
        EXPECT_EQ(got.started, want.started);
        EXPECT_EQ(got.ended, want.ended);
        EXPECT_DOUBLE_EQ(got.seconds, want.seconds);
        EXPECT_EQ(got.outcome, want.outcome);
        EXPECT_EQ(got.code, want.code);
        EXPECT_EQ(got.message, want.message);
        EXPECT_EQ(got.fullsum, want.fullsum);
        EXPECT_EQ(got.expected_fullsum, want.expected_fullsum);
        EXPECT_EQ(got.device_lost, want.device_lost);
        // Fatal on a difference, because the loop below indexes both lists by the length of the
        // wanted one.
        ASSERT_EQ(got.ranges.size(), want.ranges.size());
        for (size_t k = 0; k < want.ranges.size(); ++k) {
            EXPECT_EQ(got.ranges[k].start, want.ranges[k].start);
            EXPECT_EQ(got.ranges[k].end, want.ranges[k].end);
            EXPECT_EQ(got.ranges[k].sum, want.ranges[k].sum);
            EXPECT_EQ(got.ranges[k].bytes, want.ranges[k].bytes);
        }
    }
    EXPECT_EQ(units[0].started_unix, shift_start);
    // The unit took 41.25 seconds; the unix time holds whole seconds, and the exact duration is
    // kept in the record's seconds.
    EXPECT_EQ(units[0].ended_unix, shift_start + 41);

    // The unix times agree with the ISO text, as SQLite itself reads it.
    Sql sql(path);
    // unixepoch() gives NULL for a text it cannot read, and a comparison with NULL counts no row,
    // so a malformed time fails here just as a differing one does.
    EXPECT_EQ(
        sql.integer(
            "SELECT COUNT(*) FROM units WHERE unixepoch(started) = started_unix AND unixepoch(ended) = ended_unix"),
        2);
    // Both rows belong to the written unit; the failed one brings no ranges.
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM ranges"), 2);
}

TEST_F(StationDbTest, SchemaIsVersionedInWalMode)
{
    // The connection is closed again at once. The version and the WAL mode are kept in the file
    // itself, so the separate connection below can read both.
    open_db();
    Sql sql(path);
    EXPECT_EQ(sql.integer("PRAGMA user_version"), StationDb::schema_version());
    EXPECT_EQ(sql.text("PRAGMA journal_mode"), "wal");
    // Every column that the manual page lists.
    std::string columns;
    // The names of both tables are joined in column order, each followed by a space, hence the
    // space at the end of the expected text. The columns of ranges begin at unit_id. A column
    // added, renamed or moved has to be changed here too.
    for (const char* table : {"units", "ranges"})
        sql.each(std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid", [&](sqlite3_stmt* s) {
            columns += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + " ";
        });
    EXPECT_EQ(
        columns,
        "id run unit slot label device folder deliverable paramfile started started_unix ended ended_unix seconds "
        "outcome code message fullsum expected_fullsum device_lost serial serial_state unit_id position start_address "
        "end_address sum bytes ");
    // Opened again, the schema is left as it is.
    sql.each("INSERT INTO units (run, unit, slot, label, device, folder, deliverable, paramfile, started, started_unix,"
             " ended, ended_unix, seconds, outcome, message, device_lost) VALUES"
             " ('r', 1, 1, '', 'd', 'f', 'w', 'p', 's', 0, 'e', 0, 0, 'written', '', 0)",
             [](sqlite3_stmt*) {});
    // A schema created anew would have lost the row just inserted. That row names no code, sums or
    // serial columns, so the count of 1 also shows that a unit can be stored without them.
    open_db();
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units"), 1);
}

TEST_F(StationDbTest, RecordWithABadTimeStoresNothing)
{
    auto db = open_db();
    for (const char* bad : {"", "2026-12-31T08:00:00", "soon"}) {
        for (bool start : {true, false}) {
            // Only one of the two times is spoiled in each round, so the error has to name the
            // right one.
            fwbench::FinalRecord r = unit_record(1, 1, shift_start, 10, Outcome::written);
            (start ? r.started : r.ended) = bad;
            std::string error;
            EXPECT_FALSE(db->record(r, error));
            EXPECT_NE(error.find(start ? "start time" : "end time"), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    Sql sql(path);
    // Counts cannot be negative, so a sum of 0 means that both tables are empty: a refused record
    // leaves no ranges behind either.
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units") + sql.integer("SELECT COUNT(*) FROM ranges"), 0);
}

TEST_F(StationDbTest, FilesThatCannotBeUsedSayWhyOnOneLine)
{
    // Longer than the 100-byte header of an SQLite file, so the file is refused for its content
    // and not for being too short.
    const std::string text_file = dir.write("notes.txt", std::string(4096, 'x'));
    const std::string newer = dir.file("newer.db");
    // The version is set through a connection that lives only for this statement. An existing file
    // with a higher version than the code knows must be refused for reading as well as for
    // writing.
    Sql(newer).each("PRAGMA user_version=99", [](sqlite3_stmt*) {});
    // Despite its name it is a valid database with one foreign table and the default user_version
    // of 0. Only reading is expected to fail on it.
    const std::string empty = dir.file("empty.db");
    Sql(empty).each("CREATE TABLE other (x)", [](sqlite3_stmt*) {});
    const struct {
        std::string path;
        StationDb::Access access;
        const char* reason;
    } cases[] = {
        {dir.file("no/such/folder/fwbench.db"), StationDb::Access::write, "unable to open"},
        {dir.file("missing.db"), StationDb::Access::read, "No such file or directory"},
        {text_file, StationDb::Access::write, "not a database"},
        {text_file, StationDb::Access::read, "not a database"},
        {newer, StationDb::Access::write, "version 99, newer than"},
        {newer, StationDb::Access::read, "version 99, newer than"},
        {empty, StationDb::Access::read, "holds no station records"},
        {dir.path(), StationDb::Access::write, "unable to open"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(StationDb::open(c.path, c.access, error)) << c.path;
        EXPECT_NE(error.find("cannot open the station database " + c.path + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // Neither the attempt to write nor the one to read may have changed a file that is not a
    // database.
    EXPECT_EQ(read_file(text_file), std::string(4096, 'x'));
}

// The counters, step by step on units in memory.
TEST(Counters, PassedFailedYieldRatesAndCodes)
{
    const int64_t t0 = 1'000'000'000;
    // Builds a unit from its end, because the end decides whether it falls into the window; the
    // start is derived by taking off the duration.
    auto unit = [&](int slot, int64_t ended, double seconds, Outcome outcome, std::optional<int> code = std::nullopt) {
        fwbench::StoredUnit u;
        u.ended_unix = ended;
        u.started_unix = ended - static_cast<int64_t>(seconds);
        u.record.slot = slot;
        u.record.seconds = seconds;
        u.record.outcome = outcome;
        u.record.code = code;
        return u;
    };
    const std::vector<fwbench::StoredUnit> units = {
        unit(1, t0 - 10, 30, Outcome::written),  // before `since`: left out
        unit(1, t0 + 100, 30, Outcome::written),       unit(1, t0 + 200, 40, Outcome::failed, 15),
        unit(2, t0 + 300, 50, Outcome::no_answer, 18), unit(2, t0 + 3700, 20, Outcome::written),
        unit(2, t0 + 5000, 60, Outcome::failed, 15),   unit(2, t0 + 5100, 1, Outcome::could_not_start),
        unit(1, t0 + 5200, 2, Outcome::stopped),       unit(1, t0 + 6000, 30, Outcome::failed),
        unit(2, t0 + 8000, 30, Outcome::written),  // after `now`: left out
    };
    // The window is two hours long. Inside it lie 2 written units, 4 failures, one of them a unit
    // that gave no answer, and 2 others: one that could not start and one stopped. The others
    // count in neither the yield, the rates nor the mean cycle. In the last hour, from t0 + 3600
    // on, end the units at 3700, 5000 and 6000, which gives 3 per hour.
    const auto c = fwbench::count_units(units, t0, t0 + 7200);
    const struct {
        const char* name;
        // A reference into c, which therefore has to outlive this table.
        const fwbench::Counters& got;
        int64_t passed, failed, other;
        double per_last_hour, mean_cycle;
        // A failure without a code is counted under the empty key, as the one at t0 + 6000 is.
        std::map<std::optional<int>, int64_t> codes;
    } cases[] = {
        {"station", c.station, 2, 4, 2, 3, (30 + 40 + 50 + 20 + 60 + 30) / 6.0, {{std::nullopt, 1}, {15, 2}, {18, 1}}},
        {"slot 1", c.slots.at(1), 1, 2, 1, 1, (30 + 40 + 30) / 3.0, {{std::nullopt, 1}, {15, 1}}},
        {"slot 2", c.slots.at(2), 1, 2, 1, 2, (50 + 20 + 60) / 3.0, {{15, 1}, {18, 1}}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.got.passed, k.passed) << k.name;
        EXPECT_EQ(k.got.failed, k.failed) << k.name;
        EXPECT_EQ(k.got.other, k.other) << k.name;
        EXPECT_DOUBLE_EQ(k.got.yield, static_cast<double>(k.passed) / static_cast<double>(k.passed + k.failed))
            << k.name;
        EXPECT_DOUBLE_EQ(k.got.per_hour_last_hour, k.per_last_hour) << k.name;
        // Divided by the two hours from t0 to now: for the station (2 + 4) / 2 = 3 per hour.
        EXPECT_DOUBLE_EQ(k.got.per_hour_since_start, static_cast<double>(k.passed + k.failed) / 2.0) << k.name;
        EXPECT_DOUBLE_EQ(k.got.mean_cycle_seconds, k.mean_cycle) << k.name;
        EXPECT_EQ(k.got.failures_by_code, k.codes) << k.name;
    }
    EXPECT_EQ(c.slots.size(), 2u);
    // No units and a window of no length: the yield and the rate must come out as 0, not as the
    // result of a division by zero.
    const auto none = fwbench::count_units({}, t0, t0);
    EXPECT_EQ(none.station.yield, 0);
    EXPECT_EQ(none.station.per_hour_since_start, 0);
    EXPECT_TRUE(none.slots.empty());
}

// Forks a process that stores `count` units one after the other on slot `slot` and writes each
// one's unit number to `report` once record() has returned; it ends with the number of failures.
pid_t start_recorder(const std::string& path, int slot, int count, int64_t first_start, int report)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::string error;
    // The child opens its own connection after the fork, since an SQLite connection must not be
    // carried from one process into another.
    auto db = StationDb::open(path, StationDb::Access::write, error);
    // A failed open counts as one failure and skips the loop. The exit status is capped at 100
    // because only its low 8 bits reach the parent: 256 failures would read as 0.
    int failures = db ? 0 : 1;
    for (int i = 1; db && i <= count; ++i) {
        // Units 5, 10, 15 and so on fail, which lets the tests work out the number of failures
        // from the number of units.
        const auto outcome = i % 5 == 0 ? Outcome::failed : Outcome::written;
        // Unit numbers start from the slot's own ten thousand: unit 3 of slot 1 is 10003, of slot
        // 2 it is 20003. Two recorders stay apart as long as each stores fewer than 10000. The
        // starts lie a minute apart.
        if (!db->record(unit_record(slot * 10000 + i, slot, first_start + i * 60, 45, outcome,
                                    outcome == Outcome::failed ? std::optional<int>(20) : std::nullopt),
                        error)) {
            ++failures;
            continue;
        }
        // What is sent is the running number i, from 1, without the slot's part. It is sent only
        // after record() has returned, so a number the parent has read stands for a unit that must
        // survive a kill.
        if (report >= 0 && ::write(report, &i, sizeof i) != sizeof i)
            ++failures;
    }
    ::_exit(failures > 100 ? 100 : failures);
}

TEST_F(StationDbTest, SigkillLosesNoUnitThatHadEndedAndARestartGoesOn)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The count is far more than can be stored before the kill, so the process is still writing
    // when the signal comes.
    const pid_t pid = start_recorder(path, 1, 1'000'000, shift_start, pipe_fds[1]);
    ::close(pipe_fds[1]);
    int last = 0;
    // Ends at 200, or earlier if the recorder dies: the parent has closed its own writing end, so
    // read() then returns 0 instead of waiting.
    for (int i; last < 200 && ::read(pipe_fds[0], &i, sizeof i) == sizeof i;)
        last = i;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(last, 200);

    // Every unit whose record() had returned is there, each with both of its ranges.
    Sql sql(path);
    EXPECT_EQ(sql.text("PRAGMA integrity_check"), "ok");
    const int64_t stored = sql.integer("SELECT COUNT(*) FROM units");
    // The recorder may have stored further units between its 200th report and the signal, so there
    // can be more than were read here.
    EXPECT_GE(stored, last);
    // Unit 200 of slot 1 has the number 10200; exactly 200 up to there means no gap and no double
    // among the reported ones.
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units WHERE unit <= 10200"), last);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM ranges r JOIN units u ON u.id = r.unit_id WHERE u.outcome = 'written'"),
              2 * sql.integer("SELECT COUNT(*) FROM units WHERE outcome = 'written'"));

    // A restart: the day began with the first unit, numbers go on, the counters hold them all.
    auto db = open_db();
    // One minute after the last unit's end. With 200 stored, that unit started at 12000 seconds,
    // ended at 12045, and now is 12105.
    const int64_t now = shift_start + (stored + 1) * 60 + 45;
    std::string error;
    int64_t start = 0;
    int number = 0;
    ASSERT_TRUE(db->day_start(now, start, error)) << error;
    // The recorder counts from 1, so its first unit starts one minute after shift_start.
    EXPECT_EQ(start, shift_start + 60);
    ASSERT_TRUE(db->last_unit_number(number, error)) << error;
    EXPECT_EQ(number, 10000 + stored);
    fwbench::StationCounters counters;
    ASSERT_TRUE(db->counters(start, now, counters, error)) << error;
    EXPECT_EQ(counters.station.passed + counters.station.failed, stored);
    // Whole division matches every fifth unit failing: of 203 units, 40 failed.
    EXPECT_EQ(counters.station.failed, stored / 5);
    EXPECT_EQ(counters.slots.at(1).failures_by_code.at(20), stored / 5);
    // The next day begins anew.
    ASSERT_TRUE(db->day_start(now + 86400, start, error)) << error;
    // No unit has started on that day, so the day begins at the time that was asked about.
    EXPECT_EQ(start, now + 86400);
}

// A file that can grow no further (the process's file size limit, as a full disk would): the
// record that does not fit is refused with one line, and every record stored before it is
// there whole.
TEST_F(StationDbTest, ARecordThatCannotBeWrittenSaysSoAndLosesNoEarlierOne)
{
    // Creates the schema before the limit is set, so the child's first large writes are those of
    // its records.
    open_db();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The limit is set in a child because it would otherwise hold for the rest of the test process
    // too.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 256 KiB for each file. With SIGXFSZ ignored, a write beyond it fails with an error that
        // record() can report, instead of the signal ending the process.
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        auto db = StationDb::open(path, StationDb::Access::write, error);
        int stored = 0;
        // Stops at the first refused record, whose error is kept for the report. Messages of 16
        // KiB reach the limit quickly, as 16 of them alone fill 256 KiB; the bound of 1000 ends
        // the loop should the limit not take effect.
        while (db && stored < 1000 &&
               db->record(unit_record(stored + 1, 1, shift_start + stored * 60, 30, Outcome::written, std::nullopt,
                                      std::string(16384, 'm')),
                          error))
            ++stored;
        // The count comes first and contains no space, so the parent can split at the first one
        // and leave the spaces of the error text alone.
        const std::string report = std::to_string(stored) + " " + error;
        ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    // Reads until the child has ended. This needs the parent's own writing end closed, or read()
    // would wait for ever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const size_t space = report.find(' ');
    ASSERT_NE(space, std::string::npos) << report;
    const int stored = std::stoi(report.substr(0, space));
    const std::string error = report.substr(space + 1);
    EXPECT_GT(stored, 0) << error;
    EXPECT_LT(stored, 1000) << "the limit was never reached";
    // rfind from position 0 matches only at the start of the text, so this tests the beginning of
    // the message.
    EXPECT_EQ(error.rfind("cannot store the unit in " + path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    Sql sql(path);
    EXPECT_EQ(sql.text("PRAGMA integrity_check"), "ok");
    // The count is exact in both directions: no confirmed record is missing, and the refused one
    // has left no row.
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units"), stored);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units WHERE length(message) = 16384"), stored);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM ranges"), 2 * stored);
}

TEST_F(StationDbTest, TwoProcessesWriteOneFileAndLoseNothing)
{
    open_db();  // the schema exists before both start
    constexpr int kEach = 150;
    const pid_t a = start_recorder(path, 1, kEach, shift_start, -1);
    const pid_t b = start_recorder(path, 2, kEach, shift_start, -1);
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Status 0 means that no record() failed although both processes wrote at the same time;
        // waiting for the other's lock must not surface as an error.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "recorder " << pid << " status " << status;
    }
    Sql sql(path);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units WHERE slot = 1"), kEach);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units WHERE slot = 2"), kEach);
    // 10001 to 10150 and 20001 to 20150: 300 numbers with none in common.
    EXPECT_EQ(sql.integer("SELECT COUNT(DISTINCT unit) FROM units"), 2 * kEach);
}

}  // namespace

namespace {

using fwbench::SerialSource;
using fwbench::SerialValue;

// The ledger of the units' values: held by a waiting slot, taken by its unit, then spent, void or
// given back; a value given back goes out first; a station that died leaves its units' values
// void and its slots' values free; no value is ever held by two.
TEST_F(StationDbTest, TheLedgerHandsNoValueToTwoUnits)
{
    auto db = open_db();
    fwbench::SerialField field;
    std::string error;
    ASSERT_TRUE(fwbench::parse_serial_field("0x10:u32le", field, error)) << error;
    const SerialSource source = SerialSource::counter(field, 1000, 1);
    // The place in the source, carried from one hold to the next. It is set back to 0 whenever
    // another source is taken up.
    uint64_t cursor = 0;
    // Gives the text of the value now held for the slot, or none when the source has nothing left.
    // Running out is not an error, so hold_serial() must return true then too.
    const auto hold = [&](StationDb& on, const SerialSource& from, int slot) {
        std::optional<SerialValue> value;
        EXPECT_TRUE(on.hold_serial(from, cursor, "run", slot, zone_iso(shift_start), value, error)) << error;
        return value ? value->text : std::string("none");
    };
    // Hands back the result unchecked, because one call below is expected to be refused. The run
    // has to be the one the value was held under.
    const auto begin = [&](StationDb& on, int unit, int slot, const std::string& value) {
        fwbench::FinalRecord r = unit_record(unit, slot, shift_start, 1, Outcome::written);
        r.run = "run";
        r.serial = value;
        return on.begin_unit(r, error);
    };
    // Records the unit's end together with the fate of its value, so the unit's row and the ledger
    // are settled by one call.
    const auto end = [&](int unit, int slot, const std::string& value, Outcome outcome, const char* fate) {
        fwbench::FinalRecord r = unit_record(unit, slot, shift_start, 1, outcome);
        r.run = "run";
        r.serial = value;
        r.serial_state = fate;
        EXPECT_TRUE(db->record(r, error)) << error;
    };
    // Writes the ledger as one line in its own order, with the unit's number only where there is
    // one, so a whole state can be compared at once.
    const auto states = [&] {
        std::vector<StationDb::LedgerEntry> ledger;
        EXPECT_TRUE(db->serial_ledger(ledger, error)) << error;
        std::string text;
        for (const auto& e : ledger)
            text += e.value + " " + e.state + (e.unit ? " " + std::to_string(e.unit) : "") + ", ";
        return text;
    };

    EXPECT_EQ(hold(*db, source, 1), "1000");
    EXPECT_EQ(hold(*db, source, 2), "1001");
    EXPECT_EQ(hold(*db, source, 3), "1002");
    ASSERT_TRUE(begin(*db, 1, 1, "1000")) << error;
    ASSERT_TRUE(begin(*db, 2, 2, "1001")) << error;
    // A value the slot does not hold is no unit's: the unit under way is not stored either.
    EXPECT_FALSE(begin(*db, 3, 1, "1002"));
    // 1002 is held by slot 3, while slot 1 asked for it.
    EXPECT_NE(error.find("the slot does not hold it"), std::string::npos) << error;
    Sql sql(path);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM units_under_way"), 2);
    end(1, 1, "1000", Outcome::written, "spent");
    end(2, 2, "1001", Outcome::failed, "returned");
    // Slot 3 held its value without beginning a unit, so the value is given back directly and not
    // through a record.
    ASSERT_TRUE(db->release_serial("1002", "run", 3, zone_iso(shift_start), error)) << error;
    // Returned is the fate noted in the unit's row; in the ledger the same value becomes free and
    // no longer names a unit.
    EXPECT_EQ(states(), "1000 spent 1, 1001 free, 1002 free, ");
    EXPECT_EQ(sql.text("SELECT serial || ' ' || serial_state FROM units WHERE unit = 2"), "1001 returned");

    // Values given back go out first, in their order; then the counter goes on.
    EXPECT_EQ(hold(*db, source, 1), "1001");
    EXPECT_EQ(hold(*db, source, 2), "1002");
    // 1001 and 1002 were free and went out again; only now does the counter move on to a new
    // value.
    EXPECT_EQ(hold(*db, source, 3), "1003");
    ASSERT_TRUE(begin(*db, 3, 1, "1001")) << error;
    ASSERT_TRUE(begin(*db, 4, 2, "1002")) << error;
    end(4, 2, "1002", Outcome::failed, "void");

    // The station dies: its unit under way is closed as stopped with its value void, and what
    // its slots held goes back.
    db.reset();
    // Closed without settling anything, as after a death: unit 3 is still under way with 1001, and
    // slot 3 still holds 1003 without a unit. Unit 4 has ended and must not turn up again.
    db = open_db();
    std::vector<fwbench::FinalRecord> left;
    ASSERT_TRUE(db->units_under_way(left, error)) << error;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].serial, "1001");
    // A record needs a readable end time to be accepted, so the unit left behind gets one along
    // with its outcome.
    left[0].ended = zone_iso(shift_start + 5);
    left[0].outcome = Outcome::stopped;
    left[0].serial_state = "void";
    ASSERT_TRUE(db->record(left[0], error)) << error;
    // Comes after the unit under way has been recorded, so that 1001 is already void and just the
    // value held by a waiting slot is left to free.
    ASSERT_TRUE(db->settle_left_behind(zone_iso(shift_start + 5), error)) << error;
    EXPECT_EQ(states(), "1000 spent 1, 1001 void 3, 1002 void 4, 1003 free, ");

    // A station with another start: the free value of its counter first, then its own values
    // that the ledger never handed out.
    cursor = 0;
    // 1003 is free and goes out first, then 999, which is not in the ledger. 1000 to 1003 are all
    // in it by then, so the next value is 1004.
    const SerialSource from_999 = SerialSource::counter(field, 999, 1);
    EXPECT_EQ(hold(*db, from_999, 1), "1003");
    EXPECT_EQ(hold(*db, from_999, 2), "999");
    EXPECT_EQ(hold(*db, from_999, 3), "1004");
    // A list whose values are all in the ledger is used up.
    SerialSource list;
    // 1000 is spent, 1001 is void and 999 is held by slot 2, so not one of the three can be handed
    // out.
    ASSERT_TRUE(SerialSource::list(field, "1000\n1001\n999\n", "LIST", list, error)) << error;
    cursor = 0;
    EXPECT_EQ(hold(*db, list, 4), "none");
    // 999 to 1004 make six values. The same number of distinct ones shows that handing a value out
    // again reused its row.
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM serial_values"), 6);
    EXPECT_EQ(sql.integer("SELECT COUNT(DISTINCT value) FROM serial_values"), 6);
}

}  // namespace
