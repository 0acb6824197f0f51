#pragma once
// Final records for the station database's tests, and SQL on the database through SQLite's own
// interface, apart from the code under test.
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include "fwbench/final_record.h"

namespace fwtest {

// The tests run in a zone of their own without daylight saving, two hours east of UTC, so that
// local hours and days differ from UTC ones.
inline constexpr const char kTestZone[] = "XST-2";
inline constexpr int64_t kZoneOffset = 2 * 3600;

// "2026-12-31T08:00:00+02:00" for the test zone, made without the code under test.
inline std::string zone_iso(int64_t unix_seconds)
{
    const std::time_t shifted = static_cast<std::time_t>(unix_seconds + kZoneOffset);
    std::tm t{};
    ::gmtime_r(&shifted, &t);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+02:00", &t);
    return text;
}

// Unix seconds of a wall-clock time in the test zone.
inline int64_t zone_time(int year, int month, int day, int hour, int minute = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(::timegm(&t)) - kZoneOffset;
}

inline fwbench::FinalRecord unit_record(int unit, int slot, int64_t started, double seconds, fwbench::Outcome outcome,
                                        std::optional<int> code = std::nullopt, std::string message = "")
{
    fwbench::FinalRecord r;
    r.run = "20261231-060000";
    r.unit = unit;
    r.slot = slot;
    r.label = std::string(1, static_cast<char>('A' + (slot - 1) % 26));
    r.device = "/dev/ttyUSB" + std::to_string(slot - 1);
    r.folder = "fwbench-units/20261231-060000/" + std::to_string(slot) + "/" + std::to_string(unit);
    r.deliverable = "fwriter13";
    r.paramfile = "LINE1.DAT";
    r.started = zone_iso(started);
    r.ended = zone_iso(started + static_cast<int64_t>(seconds));
    r.seconds = seconds;
    r.outcome = outcome;
    r.code = code;
    r.message =
        message.empty() && outcome == fwbench::Outcome::written ? "Flash Memory was written successfully." : message;
    if (outcome == fwbench::Outcome::written) {
        r.ranges = {{0, 0x2000, 0x0012ABCDu + static_cast<uint32_t>(unit), 0x2000},
                    {0x10000, 0x10800, 0xFFFFFFFFu, 0x800}};
        r.fullsum = 0x80000000u + static_cast<uint32_t>(unit);
        r.expected_fullsum = r.fullsum;
    }
    return r;
}

// A connection of the test's own.
class Sql {
public:
    explicit Sql(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(db_));
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    // Runs `sql` (bound parameters as text, in order) and calls row(statement) for each row.
    template <typename Row>
    void each(const std::string& sql, Row row, std::initializer_list<std::string> params = {})
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot prepare " + sql + ": " + sqlite3_errmsg(db_));
        int i = 1;
        for (const std::string& p : params)
            sqlite3_bind_text(stmt, i++, p.c_str(), -1, SQLITE_TRANSIENT);
        int status;
        while ((status = sqlite3_step(stmt)) == SQLITE_ROW)
            row(stmt);
        sqlite3_finalize(stmt);
        if (status != SQLITE_DONE)
            throw std::runtime_error("cannot run " + sql + ": " + sqlite3_errmsg(db_));
    }
    int64_t integer(const std::string& sql, std::initializer_list<std::string> params = {})
    {
        int64_t value = 0;
        each(
            sql, [&](sqlite3_stmt* s) { value = sqlite3_column_int64(s, 0); }, params);
        return value;
    }
    double real(const std::string& sql, std::initializer_list<std::string> params = {})
    {
        double value = 0;
        each(
            sql, [&](sqlite3_stmt* s) { value = sqlite3_column_double(s, 0); }, params);
        return value;
    }
    std::string text(const std::string& sql, std::initializer_list<std::string> params = {})
    {
        std::string value;
        each(
            sql,
            [&](sqlite3_stmt* s) {
                const auto* t = sqlite3_column_text(s, 0);
                value = t ? reinterpret_cast<const char*>(t) : "";
            },
            params);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

// The process's local zone set to the test zone (the report's processes get it through TZ).
inline void use_test_zone()
{
    ::setenv("TZ", kTestZone, 1);
    ::tzset();
}

}  // namespace fwtest
