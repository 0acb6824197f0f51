// The report's page: one file with its style and its charts inline (SVG), no script, nothing
// fetched. Every figure a chart draws is also in the element's data- attributes, and every text
// from the database is escaped: labels, devices, messages and folders come from outside.
#include <algorithm>
#include <cstdio>

#include "fwbench/iso_time.h"
#include "shift.h"

namespace fwbench {

namespace {

std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        }
    }
    return out;
}

std::string num(double value, const char* pattern = "%.1f")
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string attr(const char* name, const std::string& value)
{
    return std::string(" ") + name + "=\"" + escape(value) + "\"";
}

std::string attr(const char* name, int64_t value)
{
    return attr(name, std::to_string(value));
}

std::string rect(double x, double y, double w, double h, const char* cls)
{
    return "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
           num(std::max(w, 0.0)) + "\" height=\"" + num(std::max(h, 0.0)) + "\"/>";
}

std::string svg_text(double x, double y, const std::string& text, const char* anchor = "middle")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\">" + escape(text) + "</text>";
}

std::string svg_open(const char* id, double width, double height, const std::string& title)
{
    return "<svg id=\"" + std::string(id) + "\" role=\"img\" viewBox=\"0 0 " + num(width, "%.0f") + " " +
           num(height, "%.0f") + "\" width=\"" + num(width, "%.0f") + "\" height=\"" + num(height, "%.0f") +
           "\"><title>" + escape(title) + "</title>";
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff}"
    "h1{font-size:1.5em;margin:0 0 .2em}h2{font-size:1.15em;margin:1.4em 0 .4em}"
    ".window{color:#555;margin:0 0 1em}"
    "dl.figures{display:flex;flex-wrap:wrap;gap:.8em;margin:0}"
    "dl.figures div{border:1px solid #ccc;border-radius:4px;padding:.4em .8em;min-width:7em}"
    "dl.figures dt{font-size:.8em;color:#555}dl.figures dd{margin:0;font-size:1.4em;font-weight:bold}"
    "svg{display:block;margin:.3em 0}svg text{font-size:11px;fill:#333}"
    ".pass{fill:#3a9a48}.fail{fill:#d0453a}.other{fill:#999}.bar{fill:#4a78c2}.axis{stroke:#888;stroke-width:1}"
    "table{border-collapse:collapse;font-size:.9em}th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left;"
    "vertical-align:top}th{background:#f0f0f0}td.n{text-align:right}"
    "td.msg,td.folder{max-width:40em;word-break:break-all}"
    ".legend span{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 1em}";

std::string figure(const char* id, const char* name, const std::string& shown, const std::string& value)
{
    return "<div><dt>" + std::string(name) + "</dt><dd id=\"" + id + "\"" + attr("data-value", value) + ">" +
           escape(shown) + "</dd></div>";
}

std::string station_figures(const Shift& shift)
{
    const Counters& c = shift.counters.station;
    std::string html = "<dl class=\"figures\" id=\"station\">";
    html += figure("station-passed", "Passed", std::to_string(c.passed), std::to_string(c.passed));
    html += figure("station-failed", "Failed", std::to_string(c.failed), std::to_string(c.failed));
    html += figure("station-other", "Could not start or stopped", std::to_string(c.other), std::to_string(c.other));
    html += figure("station-yield", "Yield", percent_text(c.yield) + " %", percent_text(c.yield));
    html += figure("station-rate", "Units per hour", num(c.per_hour_since_start), num(c.per_hour_since_start));
    html += figure("station-last-hour", "In the last hour", num(c.per_hour_last_hour, "%.0f"),
                   num(c.per_hour_last_hour, "%.0f"));
    html +=
        figure("station-cycle", "Mean cycle time", num(c.mean_cycle_seconds) + " s", num(c.mean_cycle_seconds, "%.2f"));
    return html + "</dl>";
}

std::string hours_chart(const Shift& shift)
{
    constexpr double kTop = 20, kPlot = 180, kBar = 28, kStep = 40, kLeft = 40;
    int64_t most = 1;
    for (const auto& h : shift.hours)
        most = std::max(most, h.passed + h.failed + h.other);
    const double width = kLeft + kStep * static_cast<double>(std::max<size_t>(shift.hours.size(), 1)) + 10;
    std::string svg = svg_open("hours", width, kTop + kPlot + 30, "Units passed and failed per hour");
    svg += "<line class=\"axis\" x1=\"" + num(kLeft) + "\" y1=\"" + num(kTop + kPlot) + "\" x2=\"" + num(width) +
           "\" y2=\"" + num(kTop + kPlot) + "\"/>";
    svg += svg_text(kLeft - 4, kTop + 4, std::to_string(most), "end") + svg_text(kLeft - 4, kTop + kPlot, "0", "end");
    double x = kLeft + (kStep - kBar) / 2;
    for (const auto& h : shift.hours) {
        const double scale = kPlot / static_cast<double>(most);
        const double pass = static_cast<double>(h.passed) * scale, fail = static_cast<double>(h.failed) * scale,
                     other = static_cast<double>(h.other) * scale;
        const double base = kTop + kPlot;
        svg += "<g class=\"hour\"" + attr("data-hour", local_text(h.start, "%Y-%m-%dT%H")) +
               attr("data-passed", h.passed) + attr("data-failed", h.failed) + attr("data-other", h.other) +
               "><title>" +
               escape(local_text(h.start, "%Y-%m-%d %H:00") + ": " + std::to_string(h.passed) + " passed, " +
                      std::to_string(h.failed) + " failed") +
               "</title>";
        svg += rect(x, base - pass, kBar, pass, "pass") + rect(x, base - pass - fail, kBar, fail, "fail") +
               rect(x, base - pass - fail - other, kBar, other, "other");
        svg += svg_text(x + kBar / 2, base - pass - fail - other - 3, std::to_string(h.passed + h.failed));
        svg += svg_text(x + kBar / 2, base + 14, local_text(h.start, "%H:00")) + "</g>";
        x += kStep;
    }
    return svg + "</svg>";
}

// One horizontal bar per row: its label, its length as a fraction of the longest, its text.
struct BarRow {
    std::string label, shown, attributes;
    double fraction = 0;
    const char* cls = "bar";
};

std::string bar_chart(const char* id, const std::string& title, const std::vector<BarRow>& rows)
{
    constexpr double kLabel = 150, kLength = 420, kRow = 22;
    std::string svg =
        svg_open(id, kLabel + kLength + 140, kRow * static_cast<double>(std::max<size_t>(rows.size(), 1)) + 6, title);
    double y = 3;
    for (const BarRow& row : rows) {
        svg += "<g" + row.attributes + ">" + svg_text(kLabel - 6, y + 15, row.label, "end") +
               rect(kLabel, y + 2, kLength * row.fraction, kRow - 6, row.cls) +
               svg_text(kLabel + kLength * row.fraction + 6, y + 15, row.shown, "start") + "</g>";
        y += kRow;
    }
    return svg + "</svg>";
}

std::string slot_name(const Shift& shift, int slot)
{
    const std::string label = shift.slot_label(slot);
    return "slot " + std::to_string(slot) + (label.empty() ? "" : " " + label);
}

std::string yield_chart(const Shift& shift)
{
    std::vector<BarRow> rows;
    for (const auto& [slot, c] : shift.counters.slots)
        rows.push_back({slot_name(shift, slot),
                        percent_text(c.yield) + " % (" + std::to_string(c.passed) + " of " +
                            std::to_string(c.passed + c.failed) + ")",
                        " class=\"slot\"" + attr("data-slot", slot) + attr("data-passed", c.passed) +
                            attr("data-failed", c.failed) + attr("data-yield", percent_text(c.yield)),
                        c.yield, "pass"});
    return bar_chart("yield", "Yield per slot", rows);
}

std::string codes_chart(const Shift& shift)
{
    const auto& codes = shift.counters.station.failures_by_code;
    int64_t most = 1;
    for (const auto& [code, count] : codes)
        most = std::max(most, count);
    std::vector<BarRow> rows;
    for (const auto& [code, count] : codes)
        rows.push_back({code ? "code " + std::to_string(*code) : "no code", std::to_string(count),
                        " class=\"code\"" + attr("data-code", code_key(code)) + attr("data-count", count),
                        static_cast<double>(count) / static_cast<double>(most), "fail"});
    return bar_chart("codes", "Failures by code", rows);
}

std::string slots_table(const Shift& shift)
{
    const auto& station = shift.counters.station;
    std::string html = "<table id=\"failures-by-slot\"><tr><th>code</th>";
    for (const auto& [slot, c] : shift.counters.slots)
        html += "<th>" + escape(slot_name(shift, slot)) + "</th>";
    html += "</tr>";
    for (const auto& [code, total] : station.failures_by_code) {
        html += "<tr><th>" + escape(code ? std::to_string(*code) : "no code") + "</th>";
        for (const auto& [slot, c] : shift.counters.slots) {
            const auto found = c.failures_by_code.find(code);
            const int64_t count = found == c.failures_by_code.end() ? 0 : found->second;
            html += "<td class=\"n cell\"" + attr("data-slot", slot) + attr("data-code", code_key(code)) +
                    attr("data-count", count) + ">" + std::to_string(count) + "</td>";
        }
        html += "</tr>";
    }
    html += "<tr><th>all</th>";
    for (const auto& [slot, c] : shift.counters.slots)
        html += "<td class=\"n slot-total\"" + attr("data-slot", slot) + attr("data-count", c.failed) + ">" +
                std::to_string(c.failed) + "</td>";
    return html + "</tr></table>";
}

std::string cycle_chart(const Shift& shift)
{
    const Shift::Spread& spread = shift.cycle;
    constexpr double kTop = 20, kPlot = 150, kStep = 44, kBar = 36, kLeft = 40;
    int64_t most = 1;
    for (const auto& bin : spread.bins)
        most = std::max(most, bin.passed + bin.failed);
    const double width = kLeft + kStep * static_cast<double>(std::max<size_t>(spread.bins.size(), 1)) + 10;
    std::string svg = svg_open("cycle", width, kTop + kPlot + 30, "Cycle time spread");
    svg += "<line class=\"axis\" x1=\"" + num(kLeft) + "\" y1=\"" + num(kTop + kPlot) + "\" x2=\"" + num(width) +
           "\" y2=\"" + num(kTop + kPlot) + "\"/>";
    double x = kLeft + (kStep - kBar) / 2;
    for (const auto& bin : spread.bins) {
        const double scale = kPlot / static_cast<double>(most);
        const double pass = static_cast<double>(bin.passed) * scale, fail = static_cast<double>(bin.failed) * scale;
        const double base = kTop + kPlot;
        svg +=
            "<g class=\"cycle-bin\"" + attr("data-from", num(bin.from, "%.2f")) + attr("data-to", num(bin.to, "%.2f")) +
            attr("data-passed", bin.passed) + attr("data-failed", bin.failed) + "><title>" +
            escape(num(bin.from) + " to " + num(bin.to) + " s: " + std::to_string(bin.passed + bin.failed) + " units") +
            "</title>";
        svg += rect(x, base - pass, kBar, pass, "pass") + rect(x, base - pass - fail, kBar, fail, "fail");
        svg += svg_text(x + kBar / 2, base - pass - fail - 3, std::to_string(bin.passed + bin.failed));
        svg += svg_text(x + kBar / 2, base + 14, num(bin.from)) + "</g>";
        x += kStep;
    }
    svg += "</svg>";
    std::string html = "<dl class=\"figures\" id=\"cycle-figures\">";
    html += figure("cycle-min", "Shortest", num(spread.min) + " s", num(spread.min, "%.2f"));
    html += figure("cycle-median", "Median", num(spread.median) + " s", num(spread.median, "%.2f"));
    html += figure("cycle-p90", "90 % within", num(spread.p90) + " s", num(spread.p90, "%.2f"));
    html += figure("cycle-max", "Longest", num(spread.max) + " s", num(spread.max, "%.2f"));
    return svg + html + "</dl>";
}

std::string failed_table(const Shift& shift)
{
    std::string html =
        "<table id=\"failed-units\"><tr><th>ended</th><th>slot</th><th>label</th><th>device</th><th>unit</th>"
        "<th>outcome</th><th>code</th><th>message</th><th>value</th><th>folder</th></tr>";
    for (const StoredUnit* unit : shift.failed_units()) {
        const FinalRecord& r = unit->record;
        html += "<tr class=\"failed-unit\"" + attr("data-id", unit->id) + attr("data-slot", r.slot) +
                attr("data-code", code_key(r.code)) + "><td>" +
                escape(local_text(unit->ended_unix, "%Y-%m-%d %H:%M:%S")) + "</td><td class=\"n\">" +
                std::to_string(r.slot) + "</td><td>" + escape(r.label) + "</td><td>" + escape(r.device) +
                "</td><td class=\"n\">" + std::to_string(r.unit) + "</td><td>" + escape(outcome_name(r.outcome)) +
                "</td><td class=\"n\">" + escape(r.code ? std::to_string(*r.code) : "") + "</td><td class=\"msg\">" +
                escape(r.message) + "</td><td>" +
                escape(r.serial ? *r.serial + " (" + r.serial_state + ")" : "") + "</td><td class=\"folder\">" +
                escape(r.folder) + "</td></tr>";
    }
    return html + "</table>";
}

}  // namespace

std::string html_page(const Shift& shift)
{
    const std::string window =
        local_text(shift.since, "%Y-%m-%d %H:%M") + " to " + local_text(shift.until, "%Y-%m-%d %H:%M");
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Station report " +
                       escape(window) + "</title><style>" + kStyle + "</style></head><body>\n";
    html += "<h1>Station report</h1><p class=\"window\" id=\"window\"" + attr("data-since", local_iso(shift.since)) +
            attr("data-until", local_iso(shift.until)) + attr("data-units", static_cast<int64_t>(shift.units.size())) +
            ">Units that ended from " + escape(window) + " &middot; " + std::to_string(shift.units.size()) +
            " units &middot; database " + escape(shift.db_path) + "</p>\n";
    html += station_figures(shift) + "\n";
    html += "<h2>Units per hour</h2><p class=\"legend\"><span class=\"pass\" style=\"background:#3a9a48\"></span>passed"
            "<span style=\"background:#d0453a\"></span>failed<span style=\"background:#999\"></span>could not start or "
            "stopped</p>" +
            hours_chart(shift) + "\n";
    html += "<h2>Yield per slot</h2>" + yield_chart(shift) + "\n";
    html += "<h2>Failures by code</h2>" + codes_chart(shift) + "\n";
    html += "<h2>Failures by slot</h2>" + slots_table(shift) + "\n";
    html += "<h2>Cycle time</h2>" + cycle_chart(shift) + "\n";
    html += "<h2>Failed units</h2>" + failed_table(shift) + "\n";
    return html + "</body></html>\n";
}

}  // namespace fwbench
