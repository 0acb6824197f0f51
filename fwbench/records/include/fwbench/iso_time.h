#pragma once
// The times of the station's records: ISO 8601 text as the records carry it, and unix seconds for
// the database's range queries and the report's hours.
#include <cstdint>
#include <optional>
#include <string>

namespace fwbench {

// "2026-12-31T08:00:03+01:00", "...Z", "...+0100", with or without fractions of a second: the
// instant in unix seconds (the fraction dropped). Nothing else is taken.
std::optional<int64_t> parse_iso_instant(const std::string& text);

// An operator's local time: "2026-12-31T08:00", "2026-12-31T08:00:30" or a date "2026-12-31"
// (its midnight; `date_only` tells which). Nothing else is taken.
std::optional<int64_t> parse_local_time(const std::string& text, bool* date_only = nullptr);

// "2026-12-31T08:00:03+01:00" in the local time zone.
std::string local_iso(int64_t unix_seconds);
// The local midnight that starts the day of `unix_seconds`, and the start of its local hour.
int64_t local_day_start(int64_t unix_seconds);
int64_t local_hour_start(int64_t unix_seconds);
// A local time as the report shows it, with strftime's `format`.
std::string local_text(int64_t unix_seconds, const char* format);

}  // namespace fwbench
