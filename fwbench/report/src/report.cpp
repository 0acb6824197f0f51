/*
 * Turns a command line into one time window, loads the units that ended in it and renders them in
 * one of three ways. report_main checks the whole command line before it opens the database, so a
 * bad option costs no database access. CSV text is built straight from the loaded units, while the
 * HTML page and the plain summary share the Shift that make_shift computes once. Files are written
 * through write_whole, and errors leave through refuse, which prints the reason and yields the
 * exit status.
 */
#include "fwbench/report.h"
#include "shift.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "fwbench/iso_time.h"
#include "fwbench/station_db.h"

namespace fwbench {

namespace {

constexpr int kStatusError = 2;
// Upper limit of bars in the cycle-time histogram; make_shift falls back to a single bar when all
// times are equal.
constexpr int kCycleBins = 12;

const char kReportHelp[] =
    "Usage: fwbench report [--db FILE] [--since TIME] [--until TIME] [--html FILE | --csv FILE]\n"
    "The shift at a glance from the station database: the units that ended from --since (included)\n"
    "to --until (excluded), all of them when not given.\n"
    "\n"
    "  --db FILE      the station database (default fwbench.db in the current folder)\n"
    "  --since TIME   a local time 2026-12-31T08:00 (seconds may follow) or a date 2026-12-31 (its start)\n"
    "  --until TIME   the same; a date is the end of that day\n"
    "  --html FILE    write a self-contained page: units per hour, yield per slot, failures by code\n"
    "                 and by slot, the cycle-time spread and the failed units\n"
    "  --csv FILE     write one line per unit for a spreadsheet\n"
    "  --help         show this text and exit\n"
    "Without --html or --csv a plain summary is printed. Exit status: 0, or 2 with one line on a bad\n"
    "command line or a database or file that cannot be read or written.\n";

int refuse(const std::string& why)
{
    std::fprintf(stderr, "fwbench report: %s\n", why.c_str());
    return kStatusError;
}

// Text from the database on a terminal line: control characters become spaces.
std::string plain(std::string text)
{
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative there and be blanked as if they were control characters.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

// The pattern must hold exactly one conversion for a double; a result longer than 63 characters is
// cut.
std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Nearest rank without interpolation, so the result is a time that was really measured. The input
// must be sorted ascending. With 5 values, q 0.9 gives ceil(4.5) = 5 and index 4; with 4 values, q
// 0.5 gives index 1, the lower of the two middle ones.
double quantile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
        return 0;
    const size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

// The whole text goes to a file beside `path` that then takes its name: a page or CSV is there
// whole or not at all.
bool write_whole(const std::string& path, const std::string& text, std::string& error)
{
    // The temporary name stays in the target's folder so that rename does not have to cross file
    // systems; the process id keeps two runs writing the same target apart.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    // Buffered bytes may reach the disk only in fclose, so a full disk can show up there first.
    // The order of the tests keeps rename from running after a failed write or close, and an
    // existing file at the path then stays as it was.
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(written && closed ? errno : saved);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string counters_line(const Counters& c)
{
    std::string line = std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed";
    if (c.other > 0)
        line += ", " + std::to_string(c.other) + " other";
    line += ", yield " + percent_text(c.yield) + " %, " + format("%.1f", c.per_hour_since_start) +
            " units/h (last hour " + format("%.0f", c.per_hour_last_hour) + "), mean cycle " +
            format("%.1f", c.mean_cycle_seconds) + " s";
    return line;
}

// A spreadsheet takes a cell that starts with one of these as a formula: text from outside gets
// a leading apostrophe instead.
std::string cell_text(const std::string& text)
{
    // Only the first character counts: "-5 V" becomes "'-5 V", while "5-3" stays. Callers apply
    // this before csv_field, so that the apostrophe ends up inside any quotes.
    if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr)
        return "'" + text;
    return text;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes: a
// "b", c becomes "a ""b"", c".
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Joins the ranges with single spaces, each as start-end:sum in eight hex digits: start 0x1000,
// end 0x1FFF and sum 0xABCD give 00001000-00001FFF:0000ABCD.
std::string ranges_text(const std::vector<RangeSum>& ranges)
{
    std::string text;
    for (const RangeSum& range : ranges) {
        if (!text.empty())
            text += ' ';
        text += hex8(static_cast<uint32_t>(range.start)) + "-" + hex8(static_cast<uint32_t>(range.end)) + ":" +
                hex8(range.sum);
    }
    return text;
}

// A failure without a code gets the key "none", which keeps it distinct from code 0.
std::string code_key(const std::optional<int>& code)
{
    return code ? std::to_string(*code) : "none";
}

// Takes a fraction, not a percentage: 0.9734 gives "97.3". The caller adds the percent sign.
std::string percent_text(double fraction)
{
    return format("%.1f", fraction * 100.0);
}

// The pointers refer to elements of this Shift's own units, in the same order; they dangle once
// that vector is changed or the Shift is destroyed.
std::vector<const StoredUnit*> Shift::failed_units() const
{
    std::vector<const StoredUnit*> failed;
    for (const StoredUnit& unit : units)
        if (tally_of(unit.record.outcome) == Tally::failed)
            failed.push_back(&unit);
    return failed;
}

// Searches from the back, so if a slot's label changed during the shift, the label of the last
// unit in the list wins. A slot without units gives an empty string.
std::string Shift::slot_label(int slot) const
{
    for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
        if (unit->record.slot == slot)
            return unit->record.label;
    return {};
}

Shift make_shift(std::string db_path, std::vector<StoredUnit> units, std::optional<int64_t> since,
                 std::optional<int64_t> until)
{
    Shift shift;
    shift.db_path = std::move(db_path);
    shift.units = std::move(units);
    int64_t first_start = std::numeric_limits<int64_t>::max(), last_end = 0;
    for (const StoredUnit& unit : shift.units) {
        // The smaller of start and end is taken, so a unit whose recorded start lies after its end
        // still falls inside the span.
        first_start = std::min(first_start, std::min(unit.started_unix, unit.ended_unix));
        last_end = std::max(last_end, unit.ended_unix);
    }
    // Without units the starting values of the search would remain, and the maximum integer would
    // be shown as a time.
    if (shift.units.empty())
        first_start = last_end = since.value_or(until.value_or(0));
    shift.since = since.value_or(first_start);
    // The given end is excluded, but Shift keeps the last included second: 16:00:00 becomes
    // 15:59:59. The end of the last unit is already included and needs no step back.
    shift.until = until ? *until - 1 : last_end;
    shift.counters = count_units(shift.units, shift.since, shift.until);

    if (!shift.units.empty()) {
        std::map<int64_t, size_t> by_start;
        // The first bar comes from the first unit, so the units have to be ordered by end time;
        // one that ended in an earlier hour finds no bucket below and is left out of the bars.
        const int64_t first_hour = local_hour_start(shift.units.front().ended_unix);
        // Each step lands a minute into the next hour and is rounded down to its start: 08:00 goes
        // to 09:01, then 09:00. Hours in which nothing ended get a bar of zeros too.
        for (int64_t hour = first_hour; hour <= last_end; hour = local_hour_start(hour + 3600 + 60)) {
            by_start[hour] = shift.hours.size();
            shift.hours.push_back({hour, 0, 0, 0});
        }
        for (const StoredUnit& unit : shift.units) {
            const auto bucket = by_start.find(local_hour_start(unit.ended_unix));
            if (bucket == by_start.end())
                continue;
            Shift::Hour& hour = shift.hours[bucket->second];
            switch (tally_of(unit.record.outcome)) {
            case Tally::passed: ++hour.passed; break;
            case Tally::failed: ++hour.failed; break;
            case Tally::other: ++hour.other; break;
            }
        }
    }

    // Units that neither passed nor failed are left out, so their durations do not distort the
    // cycle times.
    std::vector<double> seconds;
    for (const StoredUnit& unit : shift.units)
        if (tally_of(unit.record.outcome) != Tally::other)
            seconds.push_back(unit.record.seconds);
    std::sort(seconds.begin(), seconds.end());
    Shift::Spread& cycle = shift.cycle;
    cycle.count = static_cast<int64_t>(seconds.size());
    if (!seconds.empty()) {
        cycle.min = seconds.front();
        cycle.max = seconds.back();
        cycle.median = quantile(seconds, 0.5);
        cycle.p90 = quantile(seconds, 0.9);
        // Equal times would give a width of zero, so they share one bar and the division further
        // down is skipped.
        const int bins = cycle.max > cycle.min ? kCycleBins : 1;
        const double width = (cycle.max - cycle.min) / bins;
        // The last bar ends at exactly the maximum instead of a computed edge that rounding could
        // shift.
        for (int i = 0; i < bins; ++i)
            cycle.bins.push_back(
                {cycle.min + width * i, i + 1 == bins ? cycle.max : cycle.min + width * (i + 1), 0, 0});
        // The same outcome filter as above keeps the sum of the bars equal to cycle.count.
        for (const StoredUnit& unit : shift.units) {
            const Tally tally = tally_of(unit.record.outcome);
            if (tally == Tally::other)
                continue;
            int at = width > 0 ? static_cast<int>((unit.record.seconds - cycle.min) / width) : 0;
            // The longest time would land one past the end. From 10 s to 34 s the width is 2 s: 15
            // s gives bar 2, but 34 s gives 12 and is pulled back to 11.
            at = std::clamp(at, 0, bins - 1);
            ++(tally == Tally::passed ? cycle.bins[static_cast<size_t>(at)].passed
                                      : cycle.bins[static_cast<size_t>(at)].failed);
        }
    }
    return shift;
}

std::string summary_text(const Shift& shift)
{
    std::string text = "Station database " + plain(shift.db_path) + ": units that ended from " +
                       local_iso(shift.since) + " to " + local_iso(shift.until) + "\n";
    text += "station: " + counters_line(shift.counters.station) + "\n";
    for (const auto& [slot, counters] : shift.counters.slots) {
        const std::string label = plain(shift.slot_label(slot));
        text += "slot " + std::to_string(slot) + (label.empty() ? "" : " (" + label + ")") + ": " +
                counters_line(counters) + "\n";
    }
    const auto& codes = shift.counters.station.failures_by_code;
    // Each entry adds a trailing comma and the last one is turned into the line end, as in
    // "failures by code: 12 x 3, 40 x 1". With no codes that step would overwrite the colon, hence
    // the test.
    if (!codes.empty()) {
        text += "failures by code:";
        for (const auto& [code, count] : codes)
            text += " " + code_key(code) + " x " + std::to_string(count) + ",";
        text.back() = '\n';
    }
    if (shift.cycle.count > 0)
        text += "cycle time: min " + format("%.1f", shift.cycle.min) + " s, median " +
                format("%.1f", shift.cycle.median) + " s, 90 % within " + format("%.1f", shift.cycle.p90) + " s, max " +
                format("%.1f", shift.cycle.max) + " s\n";
    return text;
}

std::string csv_text(const std::vector<StoredUnit>& units)
{
    std::string text =
        "id,run,unit,slot,label,device,folder,deliverable,paramfile,started,ended,seconds,outcome,code,message,ranges,"
        "fullsum,expected_fullsum,device_lost,serial,serial_state\r\n";
    for (const StoredUnit& unit : units) {
        const FinalRecord& r = unit.record;
        // The order must match the header line above. An absent code or sum stays an empty field,
        // so it cannot be mistaken for 0, and serial_state is filled only when there is a serial.
        const std::string fields[] = {
            std::to_string(unit.id),
            cell_text(r.run),
            std::to_string(r.unit),
            std::to_string(r.slot),
            cell_text(r.label),
            cell_text(r.device),
            cell_text(r.folder),
            cell_text(r.deliverable),
            cell_text(r.paramfile),
            r.started,
            r.ended,
            format("%.2f", r.seconds),
            outcome_name(r.outcome),
            r.code ? std::to_string(*r.code) : "",
            cell_text(r.message),
            ranges_text(r.ranges),
            r.fullsum ? hex8(*r.fullsum) : "",
            r.expected_fullsum ? hex8(*r.expected_fullsum) : "",
            r.device_lost ? "1" : "0",
            cell_text(r.serial.value_or("")),
            r.serial ? r.serial_state : "",
        };
        for (size_t i = 0; i < std::size(fields); ++i)
            text += (i ? "," : "") + csv_field(fields[i]);
        text += "\r\n";
    }
    return text;
}

int report_main(int argc, char** argv)
{
    // Values from 256 up cannot collide with the characters ':' and '?' that getopt_long returns
    // for errors.
    enum { kDb = 256, kSince, kUntil, kHtml, kCsv, kHelp };
    static const option kOptions[] = {
        {"db", required_argument, nullptr, kDb},
        {"since", required_argument, nullptr, kSince},
        {"until", required_argument, nullptr, kUntil},
        {"html", required_argument, nullptr, kHtml},
        {"csv", required_argument, nullptr, kCsv},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    std::string db_path = kDefaultDbFile, html, csv;
    std::optional<int64_t> since, until;
    // Zero makes glibc start its scan afresh, even if getopt already ran in this process. With
    // opterr off it prints nothing itself, and refuse gives the one line.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The index is kept before the call because getopt_long moves past the word it reads, and
        // the error message needs that word. In the first round optind is 0, which stands for
        // argv[1].
        const int previous = optind ? optind : 1;
        // The plus sign stops at the first word that is not an option; the colon makes a missing
        // value return ':' instead of '?'.
        const int id = getopt_long(argc, argv, "+:", kOptions, nullptr);
        if (id == -1)
            break;
        const char* word = previous < argc ? argv[previous] : "";
        switch (id) {
        case kDb: db_path = optarg; break;
        case kSince:
        case kUntil: {
            bool date_only = false;
            const auto time = parse_local_time(optarg, &date_only);
            if (!time)
                return refuse(std::string("not a local time like 2026-12-31T08:00 or a date like 2026-12-31: ") +
                              plain(optarg) + " (--" + (id == kSince ? "since" : "until") + ")");
            // A date for --until means that day is included. 25 hours past its midnight lies in
            // the next day even when a clock change makes the day 25 hours long, and rounding down
            // gives the next midnight: 2026-12-31 becomes 2027-01-01T00:00.
            if (id == kSince)
                since = *time;
            else
                until = date_only ? local_day_start(*time + 86400 + 3600) : *time;
            break;
        }
        case kHtml: html = optarg; break;
        case kCsv: csv = optarg; break;
        case kHelp: std::fputs(kReportHelp, stdout); return 0;
        default:
            return refuse((id == ':' ? std::string("option needs a value: ") : std::string("unknown option: ")) +
                          plain(word) + " (see fwbench report --help)");
        }
    }
    if (optind < argc)
        return refuse("unexpected argument: " + plain(argv[optind]) + " (see fwbench report --help)");
    if (!html.empty() && !csv.empty())
        return refuse("--html and --csv go one at a time");
    if (db_path.empty())
        return refuse("--db needs a file");
    // Equal times are refused too, since the end is excluded and the window would be empty.
    if (since && until && *until <= *since)
        return refuse("--until is not after --since");

    std::string error;
    auto db = StationDb::open(db_path, StationDb::Access::read, error);
    if (!db)
        return refuse(error);
    std::vector<StoredUnit> units;
    // An open side of the window is passed as the smallest or largest integer, so the query needs
    // no special case.
    if (!db->units(since.value_or(std::numeric_limits<int64_t>::min()),
                   until.value_or(std::numeric_limits<int64_t>::max()), units, error))
        return refuse(error);

    // This has to come before make_shift, which takes the units over by move.
    if (!csv.empty())
        return write_whole(csv, csv_text(units), error) ? 0 : refuse(error);
    const Shift shift = make_shift(db_path, std::move(units), since, until);
    if (!html.empty())
        return write_whole(html, html_page(shift), error) ? 0 : refuse(error);
    std::fputs(summary_text(shift).c_str(), stdout);
    return 0;
}

}  // namespace fwbench
