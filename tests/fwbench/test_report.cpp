// fwbench report on the database of a simulated shift (several hundred units over eight hours
// on six slots, written through the station database's own record()): the page in headless
// Chromium, its figures against SQL counts of the same file, the CSV parsed back, the plain
// summary, the time window and the command line's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fwbench/records_fixture.h"
#include "fwbench/station_db.h"
#include "support/files.h"
#include "support/process.h"
#include "support/writer_run.h"

namespace {

using namespace fwtest;
using fwbench::Outcome;

// Six in the morning, local time of the test's zone, in seconds since 1970.
const int64_t kShiftStart = zone_time(2026, 12, 31, 6);
constexpr int kSlots = 6;
constexpr int64_t kShiftSeconds = 8 * 3600;

// Messages as the writers and fwbench give them, and some that a page or a spreadsheet must
// take as text.
const struct {
    Outcome outcome;
    // Each entry needs a code of its own, with the empty one counting as a code: the page is
    // checked for as many different codes as there are entries.
    std::optional<int> code;
    // Between them the texts hold quotes, markup, a line end, a comma and a leading equals sign,
    // which the page has to escape and the CSV to quote or mark.
    const char* message;
} kFailures[] = {
    {Outcome::failed, 15, "WSM BUSY occurred.  --- transfering sector address = 0 H"},
    {Outcome::failed, 20, "Error occured during data receiving, \"retry\" <script>alert(1)</script> & more"},
    {Outcome::failed, 33, "Cannot receive Erase-Completion.\nsecond line, with a comma"},
    {Outcome::no_answer, 18, "=HYPERLINK(\"http://example.invalid\")"},
    {Outcome::failed, std::nullopt, "the writer ended by signal Killed"},
};

// The shift: each slot takes units one after the other, 150 to 330 s each with a pause of 5 to
// 40 s between; one unit in ten fails, now and then a device cannot be had.
std::string make_shift_db(const TempDir& dir)
{
    const std::string path = dir.file("fwbench.db");
    std::string error;
    auto db = fwbench::StationDb::open(path, fwbench::StationDb::Access::write, error);
    if (!db)
        throw std::runtime_error(error);
    // The seed is fixed and the numbers are taken with % instead of a library distribution, whose
    // results may differ from one library to another. The shift is therefore the same in each run.
    std::mt19937 rng(20261231);
    int number = 0;
    // Slots count from 1, so element 0 is not used.
    std::vector<int64_t> next(kSlots + 1, kShiftStart);
    for (;;) {
        // Takes the slot that is free first, the lowest number on a tie. Units are so recorded in
        // the order of their start, which is not the order of their end.
        int slot = 1;
        for (int s = 2; s <= kSlots; ++s)
            if (next[s] < next[slot])
                slot = s;
        // The earliest free slot is past the end of the shift, so all the others are too. A unit
        // that starts just before 14:00 still runs to its end.
        if (next[slot] >= kShiftStart + kShiftSeconds)
            break;
        // 0 to 87 is a pass, 88 to 97 a failure, and 98 or 99 a device that cannot be opened.
        const int roll = static_cast<int>(rng() % 100);
        // 150 s and up to 179.99 s more, in steps of a hundredth.
        const double seconds = 150 + static_cast<double>(rng() % 18000) / 100.0;
        fwbench::FinalRecord r;
        if (roll < 88) {
            r = unit_record(++number, slot, next[slot], seconds, Outcome::written);
        } else if (roll < 98) {
            const auto& f = kFailures[rng() % std::size(kFailures)];
            // A failed unit takes a third of the time, about 50 to 110 s, so passed and failed
            // units differ in the cycle-time figures.
            r = unit_record(++number, slot, next[slot], seconds / 3, f.outcome, f.code, f.message);
        } else {
            // Zero seconds: such a unit must stay out of the average and the shortest cycle time,
            // or it would pull both down.
            r = unit_record(++number, slot, next[slot], 0, Outcome::could_not_start, std::nullopt,
                            "cannot open COM1 device " + std::string("/dev/ttyUSB") + std::to_string(slot - 1));
        }
        // Markup in a label, which the page has to show as text.
        if (slot == 4)
            r.label = "<i>D&D</i>";
        if (!db->record(r, error))
            throw std::runtime_error(error);
        // The pause is 5 s and 0 to 35 s more; the fraction of the unit's seconds is dropped.
        next[slot] += static_cast<int64_t>(r.seconds) + 5 + static_cast<int64_t>(rng() % 36);
    }
    return path;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the database is made and before any query: SQLite's 'localtime' in the
        // checks follows the zone of this process.
        use_test_zone();
        db = make_shift_db(dir);
    }
    ProcessResult report(std::vector<std::string> args)
    {
        // Runs the program itself, in the same zone as the checks and with the test's folder as
        // its working folder, so a plain name such as units.csv ends up in `dir`.
        args.insert(args.begin(), {bin_path("fwbench"), "report"});
        return run_piped(args, "", {{"TZ", kTestZone}}, dir.path(), 20s);
    }
    TempDir dir;
    std::string db;
};

// The attributes of every element that starts with `tag_start` (e.g. `<g class="hour"`).
std::vector<std::map<std::string, std::string>> elements(const std::string& html, const std::string& tag_start)
{
    std::vector<std::map<std::string, std::string>> found;
    // Matches name="value" with small letters and hyphens in the name. Values are returned as they
    // stand in the page, with entities such as &amp; left undecoded.
    static const std::regex attribute(R"re(([a-z-]+)="([^"]*)")re");
    for (size_t at = html.find(tag_start); at != std::string::npos; at = html.find(tag_start, at + 1)) {
        // The tag is taken up to the next '>', so it must not hold that character inside a value.
        // It is kept in a variable because the matches below point into it.
        const std::string tag = html.substr(at, html.find('>', at) - at);
        std::map<std::string, std::string> attrs;
        for (std::sregex_iterator m(tag.begin(), tag.end(), attribute), end; m != end; ++m)
            attrs[(*m)[1]] = (*m)[2];
        found.push_back(attrs);
    }
    return found;
}

int64_t as_int(const std::string& text)
{
    // Throws on an empty text. An attribute that is not in the tag comes out of the map as "", so
    // a lost figure ends the test instead of counting as 0.
    return std::stoll(text);
}

// What the report counts as failed: a unit that gave no answer is included, while one that could
// not start or was stopped is neither passed nor failed and has no part in the yield.
constexpr const char* kFailedSql = "outcome IN ('failed', 'no answer')";

// The page's figures against the database, counted by SQL of the test's own.
void expect_figures_match(const std::string& page, Sql& sql)
{
    // Gives the value when the id stands exactly once in the page. Otherwise it gives a text that
    // equals no figure and that std::stod refuses.
    const auto figure = [&](const std::string& id) {
        auto found = elements(page, "<dd id=\"" + id + "\"");
        return found.size() == 1 ? found[0]["data-value"] : "(missing " + id + ")";
    };
    const int64_t passed = sql.integer("SELECT COUNT(*) FROM units WHERE outcome = 'written'");
    const int64_t failed = sql.integer(std::string("SELECT COUNT(*) FROM units WHERE ") + kFailedSql);
    const int64_t other = sql.integer("SELECT COUNT(*) FROM units WHERE outcome IN ('could not start', 'stopped')");
    // Guards the checks that follow: on a nearly empty database the figures could agree without
    // showing much.
    ASSERT_GT(passed, 300);
    ASSERT_GT(failed, 20);
    ASSERT_GT(other, 0);
    EXPECT_EQ(figure("station-passed"), std::to_string(passed));
    EXPECT_EQ(figure("station-failed"), std::to_string(failed));
    EXPECT_EQ(figure("station-other"), std::to_string(other));
    // Half of the last place for a yield shown to one decimal, and a little more for floating
    // point: 89.84 may stand as 89.8.
    EXPECT_NEAR(std::stod(figure("station-yield")),
                100.0 * static_cast<double>(passed) / static_cast<double>(passed + failed), 0.051);
    // The average runs over passed and failed units alike; the tolerance is that of a figure with
    // two decimals.
    EXPECT_NEAR(std::stod(figure("station-cycle")),
                sql.real(std::string("SELECT AVG(seconds) FROM units WHERE outcome = 'written' OR ") + kFailedSql),
                0.0051);

    // Units per hour: every local hour of the shift, as SQLite's own local time groups them.
    std::map<std::string, std::pair<int64_t, int64_t>> hours;
    sql.each(
        std::string("SELECT strftime('%Y-%m-%dT%H', ended_unix, 'unixepoch', 'localtime'), SUM(outcome = 'written'),"
                    " SUM(") +
            kFailedSql + ") FROM units GROUP BY 1",
        [&](sqlite3_stmt* s) {
            hours[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = {sqlite3_column_int64(s, 1),
                                                                               sqlite3_column_int64(s, 2)};
        });
    std::map<std::string, std::pair<int64_t, int64_t>> drawn;
    for (auto& g : elements(page, "<g class=\"hour\""))
        drawn[g["data-hour"]] = {as_int(g["data-passed"]), as_int(g["data-failed"])};
    // Comparing whole maps finds an hour that is drawn without units as well as one that is not
    // drawn.
    EXPECT_EQ(drawn, hours);
    EXPECT_EQ(hours.begin()->first, "2026-12-31T06");
    EXPECT_EQ(hours.size(), 9u);  // 06:00 to the last unit's end after 14:00

    // Yield per slot.
    std::map<int64_t, std::pair<int64_t, int64_t>> slots;
    sql.each(std::string("SELECT slot, SUM(outcome = 'written'), SUM(") + kFailedSql + ") FROM units GROUP BY slot",
             [&](sqlite3_stmt* s) {
                 slots[sqlite3_column_int64(s, 0)] = {sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
             });
    std::map<int64_t, std::pair<int64_t, int64_t>> bars;
    for (auto& g : elements(page, "<g class=\"slot\"")) {
        const int64_t p = as_int(g["data-passed"]), f = as_int(g["data-failed"]);
        bars[as_int(g["data-slot"])] = {p, f};
        // Each slot has passed or failed units in this shift, so the divisor is not zero.
        EXPECT_NEAR(std::stod(g["data-yield"]), 100.0 * static_cast<double>(p) / static_cast<double>(p + f), 0.051);
    }
    EXPECT_EQ(bars, slots);
    EXPECT_EQ(slots.size(), static_cast<size_t>(kSlots));

    // Failures by code, and by slot and code.
    std::map<std::string, int64_t> codes;
    // Units without a code form one group, which the page has to call 'none'.
    sql.each(std::string("SELECT COALESCE(code, 'none'), COUNT(*) FROM units WHERE ") + kFailedSql + " GROUP BY code",
             [&](sqlite3_stmt* s) {
                 codes[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
             });
    std::map<std::string, int64_t> code_bars;
    for (auto& g : elements(page, "<g class=\"code\""))
        code_bars[g["data-code"]] = as_int(g["data-count"]);
    EXPECT_EQ(code_bars, codes);
    EXPECT_EQ(codes.size(), std::size(kFailures));
    // The page may have a cell for a slot and a code that never met, with the count 0, while SQL
    // gives no row for that pair. Cells with 0 are therefore left out before comparing.
    std::map<std::string, int64_t> cells, cells_sql;
    for (auto& td : elements(page, "<td class=\"n cell\""))
        if (as_int(td["data-count"]) > 0)
            cells[td["data-slot"] + "/" + td["data-code"]] = as_int(td["data-count"]);
    sql.each(std::string("SELECT slot || '/' || COALESCE(code, 'none'), COUNT(*) FROM units WHERE ") + kFailedSql +
                 " GROUP BY 1",
             [&](sqlite3_stmt* s) {
                 cells_sql[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
             });
    EXPECT_EQ(cells, cells_sql);
    // The total at the end of a slot's row is its failed units, the second number of the pair.
    for (auto& td : elements(page, "<td class=\"n slot-total\""))
        EXPECT_EQ(as_int(td["data-count"]), slots[as_int(td["data-slot"])].second) << td["data-slot"];

    // The cycle-time spread holds every passed and failed unit, from the shortest to the longest.
    int64_t in_bins = 0;
    for (auto& g : elements(page, "<g class=\"cycle-bin\""))
        in_bins += as_int(g["data-passed"]) + as_int(g["data-failed"]);
    // A unit that falls between two bins, or into two of them, changes this sum. The longest unit
    // lies on the outer edge and is the easiest to lose.
    EXPECT_EQ(in_bins, passed + failed);
    const std::string tested = std::string(" FROM units WHERE outcome = 'written' OR ") + kFailedSql;
    EXPECT_NEAR(std::stod(figure("cycle-min")), sql.real("SELECT MIN(seconds)" + tested), 0.0051);
    EXPECT_NEAR(std::stod(figure("cycle-max")), sql.real("SELECT MAX(seconds)" + tested), 0.0051);

    // The failed units' table: every failed unit, once.
    std::set<int64_t> rows, ids;
    for (auto& tr : elements(page, "<tr class=\"failed-unit\""))
        rows.insert(as_int(tr["data-id"]));
    sql.each(std::string("SELECT id FROM units WHERE ") + kFailedSql,
             [&](sqlite3_stmt* s) { ids.insert(sqlite3_column_int64(s, 0)); });
    EXPECT_EQ(rows, ids);
}

// Chromium as the test's browser: FWRITER_CHROMIUM, or chromium on PATH.
std::string chromium()
{
    const char* set = std::getenv("FWRITER_CHROMIUM");
    // A variable that is set but empty counts as not set. The result is empty when there is no
    // Chromium at all, on which the test skips.
    return set && *set ? set : find_on_path("chromium");
}

ProcessResult run_chromium(const TempDir& dir, const std::string& profile, const std::vector<std::string>& what,
                           const std::string& page)
{
    // Each run gets a profile folder of its own inside the test's folder, so runs share no state
    // and leave a user's profile alone. The window size is the one the screenshot is checked for.
    std::vector<std::string> argv = {chromium(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=1280,2600",
                                     "--user-data-dir=" + dir.file(profile)};
    // Chromium does not start as root with its sandbox on, as in many containers.
    if (::geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(), what.begin(), what.end());
    // The path follows the scheme directly, so it has to be absolute.
    argv.push_back("file://" + page);
    return run_piped(argv, "", {{"TZ", kTestZone}}, dir.path(), 60s);
}

TEST_F(Report, PageRendersInChromiumWithTheDatabasesFigures)
{
    if (chromium().empty())
        GTEST_SKIP() << "chromium is not installed (tools/run-tests installs it); FWRITER_CHROMIUM may name it";
    const std::string page = dir.file("shift.html");
    const auto made = report({"--db", db, "--html", page});
    ASSERT_TRUE(made.status.exited_with(0)) << made.status.describe() << made.err;
    // With --html the report goes to the file, and a good run prints nothing.
    EXPECT_EQ(made.out + made.err, "");

    // The page as the browser has parsed it, written out again, so markup that Chromium would
    // repair or drop shows in the figures.
    const auto dom = run_chromium(dir, "profile-dom", {"--dump-dom"}, page);
    ASSERT_TRUE(dom.status.exited_with(0)) << dom.status.describe() << dom.err;
    ASSERT_NE(dom.out.find("</html>"), std::string::npos) << dom.out.substr(0, 500);
    ASSERT_NE(dom.out.find("<svg id=\"hours\""), std::string::npos);
    Sql sql(db);
    expect_figures_match(dom.out, sql);

    // The screenshot shows the page: a PNG of the window's size that holds far more than an
    // empty page's does.
    const std::string blank = dir.write("blank.html", "<!DOCTYPE html><html><body></body></html>");
    // Both tuples have the same type, as the list requires: the page's path is a std::string in
    // each. The empty page is drawn with the same window and gives the size to compare with.
    for (const auto& [file, source, profile] :
         {std::tuple{"shot.png", page, "profile-shot"}, std::tuple{"blank.png", blank, "profile-blank"}}) {
        const auto shot = run_chromium(dir, profile, {"--screenshot=" + dir.file(file)}, source);
        ASSERT_TRUE(shot.status.exited_with(0)) << shot.status.describe() << shot.err;
    }
    const std::string png = dir.read("shot.png"), empty_png = dir.read("blank.png");
    // The signature takes 8 bytes, the first chunk's length and type 8 more, then width and height
    // 4 each: 24 bytes in which the checks below read.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Big-endian, as PNG stores numbers. The casts keep a byte above 7F from becoming negative.
    // The width 1280 is 00 00 05 00, which is 5 times 256.
    const auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) | (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1280u);
    EXPECT_EQ(be32(20), 2600u);
    EXPECT_GT(png.size(), 5 * empty_png.size())
        << "the screenshot looks blank: " << png.size() << " bytes against " << empty_png.size();
    // Kept beside the test program for a person to look at.
    write_file(bin_dir() + "/fwbench-report-shift.png", png);
}

TEST_F(Report, PageIsSelfContainedAndEscapesTheDatabasesTexts)
{
    const std::string page = dir.file("shift.html");
    ASSERT_TRUE(report({"--db", db, "--html", page}).status.exited_with(0));
    const std::string html = read_file(page);
    // The ways in which a page could load or link something from elsewhere. Addresses count where
    // they start an attribute's value, so the one in a message's text may stay.
    for (const char* outside :
         {"<script", "src=", "href=", "url(", "@import", "=\"http", "=\"//", "<link", "<iframe", "<object"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // The message that names an address is text on the page, not a link.
    EXPECT_NE(html.find("=HYPERLINK(&quot;http://example.invalid&quot;)"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
    EXPECT_NE(html.find("&lt;i&gt;D&amp;D&lt;/i&gt;"), std::string::npos);
    // No raw tag is left from the label of slot 4, which the escaped form above shows to be in the
    // page.
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    Sql sql(db);
    expect_figures_match(html, sql);  // the same figures before any browser has seen the page
}

// RFC 4180: fields split by commas, quoted when they hold a comma, quote or line end, lines by CR LF.
std::vector<std::vector<std::string>> parse_csv(const std::string& text)
{
    // Starts with one line of one empty field, so there is always a field to add to.
    std::vector<std::vector<std::string>> lines(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Taken anew for each character, because adding a field or a line can move the ones before
        // it.
        std::string& field = lines.back().back();
        if (quoted) {
            // Two quotes inside a quoted field are one quote of the text, and the second is
            // skipped here: "say ""yes""" gives say "yes". Commas and line ends inside quotes go
            // into the field like any other character.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            EXPECT_TRUE(field.empty()) << "a quote inside an unquoted field at " << i;
            quoted = true;
        } else if (c == ',') {
            lines.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            lines.emplace_back(1);
        } else {
            EXPECT_TRUE(c != '\r' && c != '\n') << "a bare line end outside quotes at " << i;
            field += c;
        }
    }
    EXPECT_FALSE(quoted) << "the last quoted field is not closed";
    // The line end after the last record has opened a line that holds nothing; it is no unit and
    // is dropped.
    if (lines.back().size() == 1 && lines.back()[0].empty())
        lines.pop_back();
    return lines;
}

TEST_F(Report, CsvHasOneLinePerUnitThatParsesBack)
{
    const auto made = report({"--db", db, "--csv", "units.csv"});
    ASSERT_TRUE(made.status.exited_with(0)) << made.err;
    const auto lines = parse_csv(dir.read("units.csv"));
    Sql sql(db);
    const int64_t units = sql.integer("SELECT COUNT(*) FROM units");
    ASSERT_EQ(static_cast<int64_t>(lines.size()), units + 1);
    // The checks below go by these positions, such as 3 for the slot and 14 for the message, so a
    // new column in the middle moves them.
    const std::vector<std::string> header = {
        "id",         "run",   "unit",    "slot",    "label", "device",  "folder", "deliverable", "paramfile",
        "started",    "ended", "seconds", "outcome", "code",  "message", "ranges", "fullsum",     "expected_fullsum",
        "device_lost", "serial", "serial_state"};
    EXPECT_EQ(lines[0], header);
    size_t checked = 0;
    // The lines of the CSV are expected by time of end, then by id. As units are recorded by
    // start, this is not simply the order of the ids.
    sql.each("SELECT id, slot, outcome, COALESCE(code, ''), message, started, label FROM units ORDER BY ended_unix, id",
             [&](sqlite3_stmt* s) {
                 const auto column = [&](int i) {
                     return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
                 };
                 const auto& line = lines.at(++checked);
                 ASSERT_EQ(line.size(), header.size()) << "line " << checked;
                 EXPECT_EQ(line[0], column(0));
                 EXPECT_EQ(line[3], column(1));
                 EXPECT_EQ(line[12], column(2));
                 EXPECT_EQ(line[13], column(3));
                 // A text that a spreadsheet would take as a formula starts with an apostrophe.
                 const std::string message = column(4);
                 EXPECT_EQ(line[14], message[0] == '=' ? "'" + message : message);
                 EXPECT_EQ(line[9], column(5));
                 EXPECT_EQ(line[6], "fwbench-units/20261231-060000/" + column(1) + "/" + line[2]);
                 EXPECT_EQ(line[4], column(6));
                 if (column(2) == "written") {
                     // The sums of the simulated units follow from the unit's number: unit 1 has
                     // 0012ABCE in its first range and the full sum 80000001. A line that was
                     // given another unit's sums is found by this.
                     EXPECT_EQ(line[15],
                               "00000000-00002000:" + hex8(0x0012ABCDu + static_cast<uint32_t>(std::stoul(line[2]))) +
                                   " 00010000-00010800:FFFFFFFF");
                     EXPECT_EQ(line[16], hex8(0x80000000u + static_cast<uint32_t>(std::stoul(line[2]))));
                 }
             });
    // An each() that called back for fewer rows would otherwise pass unnoticed.
    EXPECT_EQ(static_cast<int64_t>(checked), units);
}

TEST_F(Report, SummaryAndWindowCountWhatSqlCounts)
{
    Sql sql(db);
    // `from` belongs to the window and `until` does not. A plain date after --until takes in that
    // whole day, so 2026-12-31 ends at midnight on 1 January. The last window lies after the
    // shift: it is empty and still has to be reported with status 0.
    const struct {
        std::vector<std::string> args;
        int64_t from, until;
    } windows[] = {
        {{}, 0, INT64_MAX},
        {{"--since", "2026-12-31T10:00", "--until", "2026-12-31T12:30"},
         zone_time(2026, 12, 31, 10),
         zone_time(2026, 12, 31, 12, 30)},
        {{"--since", "2026-12-31T13:00:00"}, zone_time(2026, 12, 31, 13), INT64_MAX},
        {{"--until", "2026-12-31"}, 0, zone_time(2027, 1, 1, 0)},
        {{"--since", "2027-01-01"}, zone_time(2027, 1, 1, 0), INT64_MAX},
    };
    for (const auto& w : windows) {
        std::vector<std::string> args = {"--db", db};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const auto shown = report(args);
        ASSERT_TRUE(shown.status.exited_with(0)) << shown.err;
        // A unit belongs to the window in which it ended: one that started at 09:58 and ended at
        // 10:01 counts from 10:00 on.
        const std::string range = " FROM units WHERE ended_unix >= ?1 AND ended_unix < ?2 AND ";
        const std::initializer_list<std::string> bounds = {std::to_string(w.from), std::to_string(w.until)};
        const int64_t passed = sql.integer("SELECT COUNT(*)" + range + "outcome = 'written'", bounds);
        const int64_t failed = sql.integer("SELECT COUNT(*)" + range + kFailedSql, bounds);
        const std::string station =
            "station: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
        EXPECT_NE(shown.out.find(station), std::string::npos) << station << "\n" << shown.out;
        const int64_t slot3 = sql.integer("SELECT COUNT(*)" + range + "slot = 3 AND outcome = 'written'", bounds);
        // In an empty window no line is asked for the slot.
        if (passed > 0) {
            EXPECT_NE(shown.out.find("slot 3 (C): " + std::to_string(slot3) + " passed"), std::string::npos)
                << shown.out;
        }
        // The page of the same window counts the same.
        ASSERT_TRUE(report([&] {
                        // Adds to a copy, so the arguments of the window stay as they were for the
                        // first call.
                        auto a = args;
                        a.insert(a.end(), {"--html", "w.html"});
                        return a;
                    }())
                        .status.exited_with(0));
        const auto passed_figure = elements(dir.read("w.html"), "<dd id=\"station-passed\"");
        ASSERT_EQ(passed_figure.size(), 1u);
        EXPECT_EQ(passed_figure[0].at("data-value"), std::to_string(passed));
    }
}

TEST_F(Report, RefusalsAreOneLineWithStatusTwoAndWriteNothing)
{
    const std::string text = dir.write("notes.txt", "not a database\n");
    const struct {
        // File names in the arguments are relative to the test's folder, where the program runs.
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--since", "yesterday"},
         "not a local time like 2026-12-31T08:00 or a date like 2026-12-31: yesterday (--since)"},
        {{"--until", "2026-12-31 08:00"}, "(--until)"},
        {{"--since", "2026-12-31T08:00+02:00"}, "(--since)"},
        {{"--since", "2026-02-30"}, "(--since)"},
        {{"--since", "2026-12-31T10:00", "--until", "2026-12-31T09:00"}, "--until is not after --since"},
        {{"--html", "a.html", "--csv", "a.csv"}, "--html and --csv go one at a time"},
        {{"--since"}, "option needs a value: --since"},
        {{"--colour"}, "unknown option: --colour"},
        {{"extra"}, "unexpected argument: extra"},
        {{"--db", "missing.db", "--html", "a.html"},
         "cannot open the station database missing.db: No such file or directory"},
        {{"--db", "notes.txt", "--csv", "a.csv"}, "not a database"},
        {{"--html", "no/such/folder/a.html"}, "cannot write no/such/folder/a.html: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Put in front, not at the end: after the case of a bare --since, "--db" would be taken
        // for its value. The cases that bring a database of their own are left as they are.
        if (std::find(args.begin(), args.end(), "--db") == args.end())
            args.insert(args.begin(), {"--db", db});
        const auto refused = report(args);
        EXPECT_TRUE(refused.status.exited_with(2)) << c.says << ": " << refused.status.describe();
        EXPECT_EQ(refused.out, "") << c.says;
        // One line end in all, so a refusal is a single line, without a usage text after it.
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.err.rfind("fwbench report: ", 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        // The folder is shared by all cases, so a file left by one of them also fails those after
        // it.
        EXPECT_FALSE(dir.exists("a.html") || dir.exists("a.csv")) << c.says;
    }
    EXPECT_EQ(dir.read("notes.txt"), "not a database\n");
    // Opening a database can create the file in SQLite; a mistyped name must not leave an empty
    // one behind.
    EXPECT_FALSE(dir.exists("missing.db"));
}

}  // namespace
