#pragma once
// The station database: every unit's final record, committed as the unit ends, so that a killed
// station loses no unit that had ended and a restart goes on with the day's counters. SQLite in
// WAL mode with synchronous=FULL: each unit's commit reaches the disk before record() returns,
// which also survives a power cut, for one sync per unit. Several processes may use one file:
// a writer waits up to kBusyTimeoutMs for another one's transaction.
//
// The schema carries its version in PRAGMA user_version; opening for writing brings an older
// file up to date in one transaction, and a newer one is refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fwbench/counters.h"
#include "fwbench/final_record.h"
#include "fwbench/serial_values.h"

struct sqlite3;

namespace fwbench {

inline constexpr const char kDefaultDbFile[] = "fwbench.db";  // in the bench folder
inline constexpr int kBusyTimeoutMs = 5000;

class StationDb {
public:
    enum class Access { write, read };

    // The database at `path`, made with its schema when it is not there (for writing). Null
    // with a one-line `error` when it cannot be opened, is not a station database, is of a newer
    // schema, or cannot be written (for writing).
    static std::unique_ptr<StationDb> open(const std::string& path, Access access, std::string& error);
    ~StationDb();
    StationDb(const StationDb&) = delete;
    StationDb& operator=(const StationDb&) = delete;

    static int schema_version();
    const std::string& path() const { return path_; }

    // The unit's row and its ranges in one transaction: all of it is stored, or nothing and
    // `error` says why. The times must be ISO 8601 with an offset, as the records carry them.
    bool record(const FinalRecord& unit, std::string& error, int64_t* id = nullptr);

    // The units that ended from `since` (included) to `until` (excluded), in the order they ended.
    bool units(int64_t since, int64_t until, std::vector<StoredUnit>& out, std::string& error);

    // The counters of the units that ended from `since` to `now`, both included.
    bool counters(int64_t since, int64_t now, StationCounters& out, std::string& error);

    // Where a restarted station's day began: the start of the first unit that ended on the local
    // day of `now` (up to `now`), or `now` itself when none has.
    bool day_start(int64_t now, int64_t& start, std::string& error);

    // A unit that has begun its write (its run, unit, slot, label, device, folder, deliverable,
    // paramfile and start), kept until record() stores its final record. A station that dies
    // leaves these behind; the next one to open the database closes them.
    bool begin_unit(const FinalRecord& unit, std::string& error);
    bool units_under_way(std::vector<FinalRecord>& out, std::string& error);

    // The ledger of the units' own values. A slot's writer that waits for a unit holds the next
    // value (one given back first, then the source's next that the ledger never handed out,
    // from `cursor` on, which moves past what it has looked at); nothing in `value` when the
    // source is used up. begin_unit() gives the held value (FinalRecord::serial) to the unit;
    // record() settles it by FinalRecord::serial_state in the unit's own transaction.
    bool hold_serial(const SerialSource& source, uint64_t& cursor, const std::string& run, int slot,
                     const std::string& at, std::optional<SerialValue>& value, std::string& error);
    // A held value whose writer ended without a unit goes back.
    bool release_serial(const std::string& value, const std::string& run, int slot, const std::string& at,
                        std::string& error);
    // After a station that died: what its units had taken is void, what its slots held goes back.
    bool settle_left_behind(const std::string& at, std::string& error);
    struct LedgerEntry {
        std::string value, state;
        int64_t position = 0;
        int slot = 0, unit = 0;
    };
    bool serial_ledger(std::vector<LedgerEntry>& out, std::string& error);

    // The highest unit number stored or under way, 0 when none: a restart numbers on from there.
    bool last_unit_number(int& number, std::string& error);

private:
    StationDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    std::string failure(const char* what) const;
    bool settle_serial(const std::string& value, const FinalRecord& unit, std::string& error);

    sqlite3* db_;
    std::string path_;
};

}  // namespace fwbench
