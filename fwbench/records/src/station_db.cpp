/*
 * Keeps the station's units, the units under way and the ledger of serial values in one SQLite
 * file. open checks the file and, for a writer, brings its schema up to date. A unit is noted by
 * begin_unit and replaced by its final record in record; its value goes from held (hold_serial) to
 * taken (begin_unit) and then to spent, void or free (settle_serial, called by record). Changes
 * that belong together share one transaction, and Transaction rolls back on an early return, so a
 * failed call leaves the file as it was. settle_left_behind clears up after a run that broke off.
 */
#include "fwbench/station_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "fwbench/iso_time.h"

namespace fwbench {

namespace {

// Each step brings the schema from version i to i + 1. A step is never changed once released:
// a new table or column is a new step at the end.
const char* const kSchemaSteps[] = {
    // 1: the units and their ranges.
    "CREATE TABLE units ("
    " id INTEGER PRIMARY KEY,"
    " run TEXT NOT NULL,"
    " unit INTEGER NOT NULL,"
    " slot INTEGER NOT NULL,"
    " label TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " folder TEXT NOT NULL,"
    " deliverable TEXT NOT NULL,"
    " paramfile TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " started_unix INTEGER NOT NULL,"
    " ended TEXT NOT NULL,"
    " ended_unix INTEGER NOT NULL,"
    " seconds REAL NOT NULL,"
    " outcome TEXT NOT NULL"
    "  CHECK (outcome IN ('written', 'failed', 'no answer', 'could not start', 'stopped')),"
    " code INTEGER,"
    " message TEXT NOT NULL,"
    " fullsum INTEGER,"
    " expected_fullsum INTEGER,"
    " device_lost INTEGER NOT NULL CHECK (device_lost IN (0, 1)));"
    "CREATE INDEX units_by_end ON units (ended_unix);"
    "CREATE TABLE ranges ("
    " unit_id INTEGER NOT NULL REFERENCES units (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " start_address INTEGER NOT NULL,"
    " end_address INTEGER NOT NULL,"
    " sum INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " PRIMARY KEY (unit_id, position));",
    // 2: the units under way, each until its final record replaces it (in the same transaction),
    // so that a station that died leaves behind what it was writing.
    "CREATE TABLE units_under_way ("
    " run TEXT NOT NULL,"
    " unit INTEGER NOT NULL,"
    " slot INTEGER NOT NULL,"
    " label TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " folder TEXT NOT NULL,"
    " deliverable TEXT NOT NULL,"
    " paramfile TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " PRIMARY KEY (run, unit));",
    // 3: the units' own values (serial numbers, addresses, keys) and their ledger. A value is
    // held by a slot's writer that waits for a unit, taken by the unit that answered, and then
    // spent, void or free (given back, to be handed out again).
    "ALTER TABLE units ADD COLUMN serial TEXT;"
    "ALTER TABLE units ADD COLUMN serial_state TEXT CHECK (serial_state IN ('spent', 'void', 'returned'));"
    "ALTER TABLE units_under_way ADD COLUMN serial TEXT;"
    "CREATE TABLE serial_values ("
    " value TEXT PRIMARY KEY,"
    " state TEXT NOT NULL CHECK (state IN ('held', 'taken', 'spent', 'void', 'free')),"
    " position INTEGER NOT NULL,"
    " run TEXT,"
    " slot INTEGER,"
    " unit INTEGER,"
    " changed TEXT NOT NULL);"
    "CREATE INDEX serial_values_by_state ON serial_values (state, position);",
};
// Follows the number of steps, so adding one raises the version by itself. The file keeps its own
// version in user_version.
constexpr int kSchemaVersion = static_cast<int>(std::size(kSchemaSteps));

// One prepared statement, finalized on every way out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        // An SQL error leaves the statement null; the binds and step then report failure, so the
        // constructor's callers need no check of their own.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // Two copies would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& text(int i, const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary may be bound. A bind that
        // fails is remembered in bound_ and makes step fail, which lets callers chain the binds
        // without looking at each one.
        bound_ &=
            sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& integer(int i, int64_t value)
    {
        bound_ &= sqlite3_bind_int64(stmt_, i, value) == SQLITE_OK;
        return *this;
    }
    Statement& maybe_text(int i, const std::optional<std::string>& value)
    {
        if (value)
            return text(i, *value);
        bound_ &= sqlite3_bind_null(stmt_, i) == SQLITE_OK;
        return *this;
    }
    Statement& real(int i, double value)
    {
        bound_ &= sqlite3_bind_double(stmt_, i, value) == SQLITE_OK;
        return *this;
    }
    template <typename T>
    Statement& maybe(int i, const std::optional<T>& value)
    {
        if (value)
            return integer(i, static_cast<int64_t>(*value));
        bound_ &= sqlite3_bind_null(stmt_, i) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok() && bound_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    // For statements that return no rows; a row counts as failure here.
    bool run() { return step() == SQLITE_DONE; }

    // The column readers give the current row, so they may be called only after step has returned
    // SQLITE_ROW.
    int64_t column_integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    double column_real(int i) const { return sqlite3_column_double(stmt_, i); }
    bool column_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::string column_text(int i) const
    {
        // The text is fetched before its length, because fetching may convert the value and change
        // its size. NULL reads as an empty string; where the difference matters, callers ask
        // column_null first.
        const auto* bytes = sqlite3_column_text(stmt_, i);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
                     : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool bound_ = true;
};

bool execute(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A transaction rolled back unless committed.
class Transaction {
public:
    // When BEGIN fails, open_ stays false: there is nothing to roll back, and commit reports the
    // failure.
    Transaction(sqlite3* db, const char* begin) : db_(db), open_(execute(db, begin)) {}
    ~Transaction()
    {
        if (open_)
            execute(db_, "ROLLBACK");
    }
    bool open() const { return open_; }
    bool commit()
    {
        // After a failed COMMIT open_ stays true, so the destructor still rolls back and the
        // connection is not left inside a transaction.
        if (!open_ || !execute(db_, "COMMIT"))
            return false;
        open_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool open_;
};

// What names a unit, in the columns from `first` on: run, unit, slot, label, device, folder,
// deliverable, paramfile, started (as both the units and the units under way hold them).
void take_identity(const Statement& row, int first, FinalRecord& r)
{
    r.run = row.column_text(first);
    r.unit = static_cast<int>(row.column_integer(first + 1));
    r.slot = static_cast<int>(row.column_integer(first + 2));
    r.label = row.column_text(first + 3);
    r.device = row.column_text(first + 4);
    r.folder = row.column_text(first + 5);
    r.deliverable = row.column_text(first + 6);
    r.paramfile = row.column_text(first + 7);
    r.started = row.column_text(first + 8);
}

bool user_version(sqlite3* db, int& version)
{
    Statement query(db, "PRAGMA user_version");
    if (query.step() != SQLITE_ROW)
        return false;
    version = static_cast<int>(query.column_integer(0));
    return true;
}

std::string sqlite_reason(sqlite3* db)
{
    // The handle is null only when SQLite had no memory for it.
    return db ? sqlite3_errmsg(db) : "out of memory";
}

}  // namespace

int StationDb::schema_version()
{
    return kSchemaVersion;
}

std::unique_ptr<StationDb> StationDb::open(const std::string& path, Access access, std::string& error)
{
    const std::string cannot = "cannot open the station database " + path + ": ";
    if (path.empty()) {
        error = "no station database named";
        return nullptr;
    }
    // Asked beforehand to get the system's own reason, such as a missing file, into the message.
    if (access == Access::read && ::access(path.c_str(), R_OK) != 0) {
        error = cannot + std::strerror(errno);
        return nullptr;
    }
    sqlite3* raw = nullptr;
    const int flags = access == Access::write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite mostly hands out a handle even when opening fails, and it must be closed all the
    // same. The object takes it over at once, so every return below closes it.
    std::unique_ptr<StationDb> db(raw ? new StationDb(raw, path) : nullptr);
    if (opened != SQLITE_OK || !db) {
        error = cannot + sqlite_reason(raw);
        if (!db)
            sqlite3_close(raw);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    int version = 0;
    // SQLite reads the file only when first asked for something, so a file that is no database
    // shows up here and not at the opening.
    if (!user_version(raw, version)) {
        error = cannot + sqlite_reason(raw);
        return nullptr;
    }
    // A newer schema may hold tables and rules this build does not know, so the file is not
    // touched.
    if (version > kSchemaVersion) {
        error = cannot + "its schema is version " + std::to_string(version) + ", newer than this fwbench's " +
                std::to_string(kSchemaVersion);
        return nullptr;
    }
    if (access == Access::read) {
        // 0 is what SQLite reports for a file in which no version was ever set. A reader changes
        // nothing: it returns here, ahead of WAL mode and the schema steps.
        if (version == 0) {
            error = cannot + "it holds no station records";
            return nullptr;
        }
        return db;
    }

    // SQLite may open a file it cannot write as read-only and still report success, so the mode is
    // asked for explicitly.
    if (sqlite3_db_readonly(raw, "main") == 1) {
        error = cannot + "it cannot be written";
        return nullptr;
    }
    // WAL keeps readers (the report) and the station apart; FULL syncs the log at each commit.
    {
        Statement wal(raw, "PRAGMA journal_mode=WAL");
        if (wal.step() != SQLITE_ROW || wal.column_text(0) != "wal") {
            error = cannot + "it cannot be put in WAL mode: " + sqlite_reason(raw);
            return nullptr;
        }
    }
    // Both hold for this connection only, and they must be set outside a transaction, so they come
    // before the schema change. Without foreign_keys, the ON DELETE CASCADE of the ranges would do
    // nothing.
    if (!execute(raw, "PRAGMA synchronous=FULL") || !execute(raw, "PRAGMA foreign_keys=ON")) {
        error = cannot + sqlite_reason(raw);
        return nullptr;
    }
    if (version < kSchemaVersion) {
        // Another process may be making the same schema: the version is read again under the lock.
        Transaction change(raw, "BEGIN IMMEDIATE");
        if (!change.open() || !user_version(raw, version)) {
            error = cannot + sqlite_reason(raw);
            return nullptr;
        }
        // The step at index i leads from version i to i + 1: a file at version 1 runs the steps at
        // 1 and 2. If another process finished the work while this one waited for the lock, the
        // loop runs no step.
        for (; version < kSchemaVersion; ++version)
            if (!execute(raw, kSchemaSteps[version])) {
                error = cannot + "its schema cannot be made (version " + std::to_string(version + 1) +
                        "): " + sqlite_reason(raw);
                return nullptr;
            }
        // PRAGMA takes no bound parameter; the number is the build's own.
        const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
        // The new version is committed together with the steps. If one of them fails, tables and
        // number both go back, and the next opening starts from the old version again.
        if (!execute(raw, set_version.c_str()) || !change.commit()) {
            error = cannot + sqlite_reason(raw);
            return nullptr;
        }
    }
    return db;
}

StationDb::~StationDb()
{
    sqlite3_close(db_);
}

std::string StationDb::failure(const char* what) const
{
    // SQLite's message belongs to the latest call on the connection, so this must be called right
    // after the one that failed, before the rollback or another statement replaces it.
    return std::string(what) + " " + path_ + ": " + sqlite_reason(db_);
}

bool StationDb::record(const FinalRecord& unit, std::string& error, int64_t* id)
{
    // Parsed before a lock is taken. The Unix times are stored beside the texts because the
    // queries select and sort by them; texts with different offsets would not compare in order of
    // time.
    const auto started = parse_iso_instant(unit.started);
    const auto ended = parse_iso_instant(unit.ended);
    if (!started || !ended) {
        error = "cannot store the unit in " + path_ + ": its " + (started ? "end" : "start") +
                " time is not an ISO time with an offset: \"" + (started ? unit.ended : unit.started) + "\"";
        return false;
    }
    const char* const cannot = "cannot store the unit in";
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not in the middle of the work.
    Transaction write(db_, "BEGIN IMMEDIATE");
    if (!write.open()) {
        error = failure(cannot);
        return false;
    }
    Statement row(db_, "INSERT INTO units (run, unit, slot, label, device, folder, deliverable, paramfile, started,"
                       " started_unix, ended, ended_unix, seconds, outcome, code, message, fullsum, expected_fullsum,"
                       " device_lost, serial, serial_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                       " ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
    // The serial state is bound only along with a serial, and is otherwise NULL: the column's
    // CHECK lets NULL pass but refuses an empty string.
    row.text(1, unit.run)
        .integer(2, unit.unit)
        .integer(3, unit.slot)
        .text(4, unit.label)
        .text(5, unit.device)
        .text(6, unit.folder)
        .text(7, unit.deliverable)
        .text(8, unit.paramfile)
        .text(9, unit.started)
        .integer(10, *started)
        .text(11, unit.ended)
        .integer(12, *ended)
        .real(13, unit.seconds)
        .text(14, outcome_name(unit.outcome))
        .maybe(15, unit.code)
        .text(16, unit.message)
        .maybe(17, unit.fullsum)
        .maybe(18, unit.expected_fullsum)
        .integer(19, unit.device_lost ? 1 : 0)
        .maybe_text(20, unit.serial)
        .maybe_text(21, unit.serial ? std::optional<std::string>(unit.serial_state) : std::nullopt);
    if (!row.run()) {
        error = failure(cannot);
        return false;
    }
    // Must be read before the ranges go in, as each of those inserts changes the last row id.
    const int64_t row_id = sqlite3_last_insert_rowid(db_);
    // The position keeps the order of the ranges, and units reads them back by it.
    for (size_t i = 0; i < unit.ranges.size(); ++i) {
        const RangeSum& range = unit.ranges[i];
        Statement insert(db_, "INSERT INTO ranges (unit_id, position, start_address, end_address, sum, bytes)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        insert.integer(1, row_id)
            .integer(2, static_cast<int64_t>(i))
            .integer(3, range.start)
            .integer(4, range.end)
            .integer(5, range.sum)
            .integer(6, range.bytes);
        if (!insert.run()) {
            error = failure(cannot);
            return false;
        }
    }
    // Settled inside this transaction, so a unit's record and the fate of its value are stored
    // together or not at all. settle_serial has set the error already, and the return rolls the
    // unit back.
    if (unit.serial && !settle_serial(*unit.serial, unit, error))
        return false;
    // A unit that was never noted as under way deletes no row here, which is no failure.
    Statement done(db_, "DELETE FROM units_under_way WHERE run = ?1 AND unit = ?2");
    done.text(1, unit.run).integer(2, unit.unit);
    if (!done.run() || !write.commit()) {
        error = failure(cannot);
        return false;
    }
    // Given out only after the commit, so the caller gets no id of a row that was rolled back. The
    // pointer may be null.
    if (id)
        *id = row_id;
    return true;
}

bool StationDb::units(int64_t since, int64_t until, std::vector<StoredUnit>& out, std::string& error)
{
    const char* const cannot = "cannot read the units of";
    // The span is half open: a unit that ended at since is included, one that ended at until is
    // not. When the call fails, out may already hold some units, so it is of use only after true.
    out.clear();
    // Both queries see the same state of the file.
    Transaction snapshot(db_, "BEGIN");
    Statement rows(db_,
                   "SELECT id, run, unit, slot, label, device, folder, deliverable, paramfile, started, started_unix,"
                   " ended, ended_unix, seconds, outcome, code, message, fullsum, expected_fullsum, device_lost,"
                   " serial, serial_state FROM units WHERE ended_unix >= ?1 AND ended_unix < ?2 ORDER BY ended_unix, id");
    rows.integer(1, since).integer(2, until);
    // From a unit's id to its place in out, for attaching the ranges below.
    std::map<int64_t, size_t> index;
    int status;
    while ((status = rows.step()) == SQLITE_ROW) {
        StoredUnit unit;
        unit.id = rows.column_integer(0);
        FinalRecord& r = unit.record;
        take_identity(rows, 1, r);
        unit.started_unix = rows.column_integer(10);
        r.ended = rows.column_text(11);
        unit.ended_unix = rows.column_integer(12);
        r.seconds = rows.column_real(13);
        const std::string outcome = rows.column_text(14);
        const auto known = outcome_from_name(outcome);
        // One unit with an unknown outcome fails the whole call, so that counts made from the
        // result do not silently miss a unit.
        if (!known) {
            error = "cannot read the units of " + path_ + ": unit " + std::to_string(unit.id) +
                    " has an unknown outcome \"" + outcome + "\"";
            return false;
        }
        r.outcome = *known;
        // Whether the value is NULL is asked first because SQLite reads NULL as 0, which would
        // turn "no code" into code 0.
        if (!rows.column_null(15))
            r.code = static_cast<int>(rows.column_integer(15));
        r.message = rows.column_text(16);
        if (!rows.column_null(17))
            r.fullsum = static_cast<uint32_t>(rows.column_integer(17));
        if (!rows.column_null(18))
            r.expected_fullsum = static_cast<uint32_t>(rows.column_integer(18));
        r.device_lost = rows.column_integer(19) != 0;
        if (!rows.column_null(20)) {
            r.serial = rows.column_text(20);
            r.serial_state = rows.column_text(21);
        }
        index[unit.id] = out.size();
        out.push_back(std::move(unit));
    }
    // The loop ends on an error as well as after the last row; only SQLITE_DONE means that all
    // units were read.
    if (status != SQLITE_DONE) {
        error = failure(cannot);
        return false;
    }
    // One query fetches the ranges of all units in the span, with the same bounds as above. They
    // come ordered by unit and position, so appending keeps each unit's own order.
    Statement ranges(db_, "SELECT r.unit_id, r.start_address, r.end_address, r.sum, r.bytes FROM ranges r"
                          " JOIN units u ON u.id = r.unit_id WHERE u.ended_unix >= ?1 AND u.ended_unix < ?2"
                          " ORDER BY r.unit_id, r.position");
    ranges.integer(1, since).integer(2, until);
    while ((status = ranges.step()) == SQLITE_ROW) {
        const auto found = index.find(ranges.column_integer(0));
        if (found == index.end())
            continue;
        RangeSum range;
        range.start = static_cast<int32_t>(ranges.column_integer(1));
        range.end = static_cast<int32_t>(ranges.column_integer(2));
        range.sum = static_cast<uint32_t>(ranges.column_integer(3));
        range.bytes = ranges.column_integer(4);
        out[found->second].record.ranges.push_back(range);
    }
    if (status != SQLITE_DONE) {
        error = failure(cannot);
        return false;
    }
    // Ends the read transaction. Had BEGIN failed, commit returns false, so the call fails here
    // instead of passing on two reads that may not match.
    if (!snapshot.commit()) {
        error = failure(cannot);
        return false;
    }
    return true;
}

bool StationDb::counters(int64_t since, int64_t now, StationCounters& out, std::string& error)
{
    std::vector<StoredUnit> stored;
    // units leaves out its upper bound while count_units includes now, hence the + 1: with now at
    // 1000, a unit that ended at 1000 still counts.
    if (!units(since, now + 1, stored, error))
        return false;
    // Set only after the units were read, so a failed call leaves the caller's counters unchanged.
    out = count_units(stored, since, now);
    return true;
}

bool StationDb::day_start(int64_t now, int64_t& start, std::string& error)
{
    // Picks units by their end but takes the earliest start: a unit that ran from 23:58 to 00:03
    // belongs to the new day and puts its start before midnight.
    Statement first(db_, "SELECT MIN(started_unix) FROM units WHERE ended_unix >= ?1 AND ended_unix <= ?2");
    first.integer(1, local_day_start(now)).integer(2, now);
    if (first.step() != SQLITE_ROW) {
        error = failure("cannot read the day's start in");
        return false;
    }
    // MIN over no rows still gives one row, holding NULL; a day without units starts now.
    start = first.column_null(0) ? now : first.column_integer(0);
    return true;
}

bool StationDb::last_unit_number(int& number, std::string& error)
{
    // Units under way count too, so the number of a unit that was broken off is not taken for a
    // new one. The COALESCE calls are needed because MAX with two arguments gives NULL when either
    // is NULL; with both tables empty the result is 0.
    Statement last(db_, "SELECT MAX(COALESCE((SELECT MAX(unit) FROM units), 0),"
                        " COALESCE((SELECT MAX(unit) FROM units_under_way), 0))");
    if (last.step() != SQLITE_ROW) {
        error = failure("cannot read the last unit number in");
        return false;
    }
    number = static_cast<int>(last.column_integer(0));
    return true;
}

bool StationDb::begin_unit(const FinalRecord& unit, std::string& error)
{
    const char* const cannot = "cannot note the unit under way in";
    // When the unit has a serial, hold_serial must have been called before for the same run and
    // slot, as the update below looks for exactly that holding. The table's key of run and unit
    // refuses to note the same unit twice.
    Transaction write(db_, "BEGIN IMMEDIATE");
    Statement row(db_, "INSERT INTO units_under_way (run, unit, slot, label, device, folder, deliverable, paramfile,"
                       " started, serial) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    row.text(1, unit.run)
        .integer(2, unit.unit)
        .integer(3, unit.slot)
        .text(4, unit.label)
        .text(5, unit.device)
        .text(6, unit.folder)
        .text(7, unit.deliverable)
        .text(8, unit.paramfile)
        .text(9, unit.started)
        .maybe_text(10, unit.serial);
    // Opening is tested first, so the insert does not run outside a transaction when the lock
    // could not be had.
    if (!write.open() || !row.run()) {
        error = failure(cannot);
        return false;
    }
    // The value the slot held is the unit's from now on.
    if (unit.serial) {
        Statement take(db_, "UPDATE serial_values SET state = 'taken', unit = ?1, changed = ?2"
                            " WHERE value = ?3 AND state = 'held' AND run = ?4 AND slot = ?5");
        take.integer(1, unit.unit).text(2, unit.started).text(3, *unit.serial).text(4, unit.run).integer(5, unit.slot);
        if (!take.run()) {
            error = failure(cannot);
            return false;
        }
        // An UPDATE that matches no row succeeds all the same, so the number of changed rows shows
        // whether the slot held the value. If not, the return rolls back the row just inserted as
        // well.
        if (sqlite3_changes(db_) != 1) {
            error = "cannot give unit " + std::to_string(unit.unit) + " its value " + *unit.serial + " in " + path_ +
                    ": the slot does not hold it";
            return false;
        }
    }
    if (!write.commit()) {
        error = failure(cannot);
        return false;
    }
    return true;
}

bool StationDb::units_under_way(std::vector<FinalRecord>& out, std::string& error)
{
    // Lists units that were begun and have no final record yet, which after a station died are
    // those it was writing. Only what begin_unit stored is filled in; outcome, end and ranges keep
    // their defaults.
    out.clear();
    Statement query(db_, "SELECT run, unit, slot, label, device, folder, deliverable, paramfile, started, serial"
                         " FROM units_under_way ORDER BY unit");
    int step = 0;
    while ((step = query.step()) == SQLITE_ROW) {
        FinalRecord unit;
        take_identity(query, 0, unit);
        if (!query.column_null(9))
            unit.serial = query.column_text(9);
        out.push_back(unit);
    }
    if (step != SQLITE_DONE) {
        error = failure("cannot read the units under way in");
        return false;
    }
    return true;
}

bool StationDb::settle_serial(const std::string& value, const FinalRecord& unit, std::string& error)
{
    // "returned" leaves the value free, to be handed out again; the unit keeps its name of it.
    const std::string state = unit.serial_state == "returned" ? "free" : unit.serial_state;
    // Checked here so that the message can name the value and the unit; this also catches a unit
    // with a serial but an empty state.
    if (state != "spent" && state != "void" && state != "free") {
        error = "cannot settle the value " + value + " of unit " + std::to_string(unit.unit) + " in " + path_ +
                ": unknown fate \"" + unit.serial_state + "\"";
        return false;
    }
    // A freed value loses its unit and slot, while a spent or void one keeps them to show where it
    // went. 'held' is accepted beside 'taken' for a unit recorded without begin_unit. The run must
    // match, so one run cannot settle the value of another.
    Statement settle(db_, "UPDATE serial_values SET state = ?1, unit = CASE WHEN ?1 = 'free' THEN NULL ELSE ?2 END,"
                          " slot = CASE WHEN ?1 = 'free' THEN NULL ELSE slot END, changed = ?3"
                          " WHERE value = ?4 AND state IN ('held', 'taken') AND run = ?5");
    settle.text(1, state).integer(2, unit.unit).text(3, unit.ended).text(4, value).text(5, unit.run);
    if (!settle.run()) {
        error = failure("cannot settle the unit's value in");
        return false;
    }
    // No row changed means that the value is not in the ledger, is already settled, or belongs to
    // another run.
    if (sqlite3_changes(db_) != 1) {
        error = "cannot settle the value " + value + " of unit " + std::to_string(unit.unit) + " in " + path_ +
                ": the unit does not hold it";
        return false;
    }
    return true;
}

// Reserves a value for a slot that waits for its unit. True with an empty value means that the
// source is used up; false means that the ledger failed. cursor is the source position to go on
// from, and the caller keeps it from one call to the next. Choosing and marking happen under one
// write lock, so two slots or processes cannot get the same value.
bool StationDb::hold_serial(const SerialSource& source, uint64_t& cursor, const std::string& run, int slot,
                            const std::string& at, std::optional<SerialValue>& value, std::string& error)
{
    const char* const cannot = "cannot take a value from the ledger in";
    value.reset();
    Transaction write(db_, "BEGIN IMMEDIATE");
    if (!write.open()) {
        error = failure(cannot);
        return false;
    }
    // A value given back goes out first, lowest position first.
    {
        Statement free_values(db_, "SELECT value, position FROM serial_values WHERE state = 'free' ORDER BY position, value");
        int step;
        std::string why;
        while ((step = free_values.step()) == SQLITE_ROW) {
            const std::string text = free_values.column_text(0);
            // The ledger may hold free values of an earlier source with another list, start or
            // format; those are passed over and stay free.
            if (!source.holds(text))
                continue;
            // The ledger keeps only the text, so the bytes are built again from it.
            value = serial_from_text(source.field(), text, why);
            if (value)
                break;
        }
        // SQLITE_ROW is what the break leaves behind when a value was found, and SQLITE_DONE means
        // that none fitted; anything else is an error.
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            error = failure(cannot);
            return false;
        }
    }
    if (value) {
        Statement hold(db_, "UPDATE serial_values SET state = 'held', run = ?2, slot = ?3, unit = NULL, changed = ?4"
                            " WHERE value = ?1 AND state = 'free'");
        hold.text(1, value->text).text(2, run).integer(3, slot).text(4, at);
        if (!hold.run() || sqlite3_changes(db_) != 1) {
            error = failure(cannot);
            value.reset();
            return false;
        }
    } else {
        // The next value of the source that the ledger has never handed out.
        for (;; ++cursor) {
            // With a counter from 100 by 1 and a ledger that knows 100 and 101, a cursor of 0
            // tries both, inserts 102 and ends at 3.
            value = source.at(cursor);
            // The source has no more values. The empty value goes through the commit below and is
            // returned with true.
            if (!value)
                break;
            Statement known(db_, "SELECT 1 FROM serial_values WHERE value = ?1");
            known.text(1, value->text);
            const int step = known.step();
            // A row in any state rules the value out, so one that is spent or void is not handed
            // out a second time, even when the cursor starts at 0 again.
            if (step == SQLITE_ROW)
                continue;
            Statement hold(db_, "INSERT INTO serial_values (value, state, run, slot, changed, position)"
                                " VALUES (?1, 'held', ?2, ?3, ?4, ?5)");
            hold.text(1, value->text).text(2, run).integer(3, slot).text(4, at).integer(5, static_cast<int64_t>(cursor));
            // The lookup's result is tested here too: after an error it is unknown whether the
            // value was used, so it is not inserted.
            if (step != SQLITE_DONE || !hold.run()) {
                error = failure(cannot);
                value.reset();
                return false;
            }
            // The break skips the loop's own increment, so the cursor is moved past the value
            // here.
            ++cursor;
            break;
        }
    }
    if (!write.commit()) {
        error = failure(cannot);
        // Without the commit the ledger does not know of the holding, so the caller must not get
        // the value.
        value.reset();
        return false;
    }
    return true;
}

bool StationDb::release_serial(const std::string& value, const std::string& run, int slot, const std::string& at,
                               std::string& error)
{
    // Gives back a value whose slot got no unit for it. Only the run and slot that hold it can
    // free it; a value already taken by a unit matches no row and keeps its state, and the call
    // still returns true.
    Statement release(db_, "UPDATE serial_values SET state = 'free', slot = NULL, unit = NULL, changed = ?1"
                           " WHERE value = ?2 AND state = 'held' AND run = ?3 AND slot = ?4");
    release.text(1, at).text(2, value).text(3, run).integer(4, slot);
    if (!release.run()) {
        error = failure("cannot give a value back to the ledger in");
        return false;
    }
    return true;
}

bool StationDb::settle_left_behind(const std::string& at, std::string& error)
{
    // Called after the units under way were closed: a value a unit had taken is void with it; one
    // that only waited with a slot's writer reached no unit and goes back.
    Transaction write(db_, "BEGIN IMMEDIATE");
    // Neither statement looks at the run, so held and taken values of all runs are settled. It
    // therefore has to run before slots hold values for a new run, or those would be freed under
    // them.
    Statement void_taken(db_, "UPDATE serial_values SET state = 'void', changed = ?1 WHERE state = 'taken'");
    // The freed values are what hold_serial offers first, lowest position first.
    Statement free_held(db_, "UPDATE serial_values SET state = 'free', slot = NULL, unit = NULL, changed = ?1"
                             " WHERE state = 'held'");
    void_taken.text(1, at);
    free_held.text(1, at);
    // Both updates stand or fall together: if one fails, the return rolls back the other.
    if (!write.open() || !void_taken.run() || !free_held.run() || !write.commit()) {
        error = failure("cannot settle the values left behind in");
        return false;
    }
    return true;
}

bool StationDb::serial_ledger(std::vector<LedgerEntry>& out, std::string& error)
{
    out.clear();
    // A value without a slot or unit, such as a free one, shows 0 for it. The order is that in
    // which hold_serial offers free values.
    Statement query(db_, "SELECT value, state, position, COALESCE(slot, 0), COALESCE(unit, 0) FROM serial_values"
                         " ORDER BY position, value");
    int step;
    while ((step = query.step()) == SQLITE_ROW)
        out.push_back({query.column_text(0), query.column_text(1), query.column_integer(2),
                       static_cast<int>(query.column_integer(3)), static_cast<int>(query.column_integer(4))});
    if (step != SQLITE_DONE) {
        error = failure("cannot read the ledger in");
        return false;
    }
    return true;
}

}  // namespace fwbench
