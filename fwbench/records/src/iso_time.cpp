/*
 * Converts between ISO time text, Unix seconds and local time. The parsers walk the text with a
 * shared position that number and expect move past what they accept, and date_time builds on both.
 * An instant with an offset is computed by calendar arithmetic alone, while local times go through
 * mktime and localtime_r and so follow the time zone of the process.
 */
#include "fwbench/iso_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace fwbench {

namespace {

// Reads exactly `digits` decimal digits at `pos`.
bool number(const std::string& text, size_t& pos, int digits, int& value)
{
    // The length is checked first, so the loop cannot run past the end; pos moves only once all
    // digits are read.
    if (pos + digits > text.size())
        return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    pos += digits;
    return true;
}

bool expect(const std::string& text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

int days_in_month(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// YYYY-MM-DD, then (when `with_time`) THH:MM and, when `seconds_needed` or present, :SS.
bool date_time(const std::string& text, size_t& pos, bool with_time, bool seconds_needed, Fields& f)
{
    if (!number(text, pos, 4, f.year) || !expect(text, pos, '-') || !number(text, pos, 2, f.month) ||
        !expect(text, pos, '-') || !number(text, pos, 2, f.day))
        return false;
    // The month is checked before days_in_month uses it as an index into its table of twelve.
    if (f.year < 1970 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month))
        return false;
    if (!with_time)
        return true;
    if (!expect(text, pos, 'T') || !number(text, pos, 2, f.hour) || !expect(text, pos, ':') ||
        !number(text, pos, 2, f.minute))
        return false;
    // Seconds may be left out where they are not needed, but a colon must then still be followed
    // by two digits.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!number(text, pos, 2, f.second))
            return false;
    } else if (seconds_needed) {
        return false;
    }
    return f.hour < 24 && f.minute < 60 && f.second < 60;
}

// Days since 1970-01-01 of a date of the Gregorian calendar, also before its introduction.
int64_t days_from_civil(int64_t y, int m, int d)
{
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year from 1 March as 0: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01 era is 4 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

std::tm local_tm(int64_t unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

}  // namespace

std::optional<int64_t> parse_iso_instant(const std::string& text)
{
    size_t pos = 0;
    Fields f;
    if (!date_time(text, pos, true, true, f))
        return std::nullopt;
    // A fraction needs at least one digit and is then dropped: 12:00:00.9 is the same second as
    // 12:00:00.
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t first = pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos == first)
            return std::nullopt;
    }
    int offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int hours = 0, minutes = 0;
        if (!number(text, pos, 2, hours))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':')
            ++pos;
        if (!number(text, pos, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        offset = sign * (hours * 3600 + minutes * 60);
    } else {
        return std::nullopt;  // a local time without its offset names no instant
    }
    if (pos != text.size())
        return std::nullopt;
    // The offset is taken off to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
    return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offset;
}

std::optional<int64_t> parse_local_time(const std::string& text, bool* date_only)
{
    size_t pos = 0;
    Fields f;
    // Ten characters are the length of YYYY-MM-DD; the time fields then stay 0, which means
    // midnight.
    const bool just_date = text.size() == 10;
    if (!date_time(text, pos, !just_date, false, f) || pos != text.size())
        return std::nullopt;
    std::tm local{};
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
    // Lets mktime find out whether summer time applies on that date.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    // May be null, and is set only when the text was accepted.
    if (date_only)
        *date_only = just_date;
    return static_cast<int64_t>(t);
}

std::string local_iso(int64_t unix_seconds)
{
    const std::tm local = local_tm(unix_seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[48];
    // The sign is written apart from the magnitude, so -12600 seconds gives -03:30.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    return std::string(text) + zone;
}

int64_t local_day_start(int64_t unix_seconds)
{
    std::tm local = local_tm(unix_seconds);
    // mktime works out midnight anew instead of subtracting the time of day, because a day with a
    // clock change is not 24 hours long.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

int64_t local_hour_start(int64_t unix_seconds)
{
    const std::tm local = local_tm(unix_seconds);
    // Uses the local minutes, as some zones are not whole hours from UTC: at 14:37:05 it goes back
    // 2225 seconds.
    return unix_seconds - local.tm_min * 60 - local.tm_sec;
}

std::string local_text(int64_t unix_seconds, const char* format)
{
    const std::tm local = local_tm(unix_seconds);
    char text[64];
    // strftime returns 0 when the result does not fit, and the text is then empty.
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace fwbench
