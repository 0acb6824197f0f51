/*
 * Writes a unit's final record as one line of JSON, reads such a line back, and maps outcomes to
 * their names and back. Reading is strict: values pass through take, which checks the JSON kind
 * and the integer range before converting, and one bad or missing required value makes the whole
 * line yield nothing. A separate function formats a local time with its offset.
 */
#include "fwbench/final_record.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace fwbench {

namespace {

// Both directions search this table, so a name that was written can be read again. The CHECK on
// units.outcome in the station database lists the same five names; a name changed only here would
// make the insert there fail.
constexpr struct {
    Outcome outcome;
    const char* name;
} kOutcomeNames[] = {
    {Outcome::written, "written"},
    {Outcome::failed, "failed"},
    {Outcome::no_answer, "no answer"},
    {Outcome::could_not_start, "could not start"},
    {Outcome::stopped, "stopped"},
};

}  // namespace

const char* outcome_name(Outcome outcome)
{
    for (const auto& entry : kOutcomeNames)
        if (entry.outcome == outcome)
            return entry.name;
    // Reached only for a value outside the table; outcome_from_name does not accept "?", so a line
    // holding it is not read back.
    return "?";
}

std::optional<Outcome> outcome_from_name(const std::string& name)
{
    for (const auto& entry : kOutcomeNames)
        if (name == entry.name)
            return entry.outcome;
    return std::nullopt;
}

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value)
{
    // An absent value is written as null rather than left out, because the reader wants keys such
    // as "code" and "fullsum" to be there.
    return value ? Json(*value) : Json(nullptr);
}

// The value of `key` when it is there with the kind of T (null for an optional's nothing).
template <typename T>
bool take(const Json& object, const char* key, T& out)
{
    const auto it = object.find(key);
    if (it == object.end())
        return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers pass too, so "seconds": 12 is accepted for a double.
        if (!it->is_number())
            return false;
    } else {
        if (!it->is_number_integer())
            return false;
        // Each kind is compared in its own signedness, before the conversion could wrap: for a
        // uint32_t, 4294967296 is refused instead of becoming 0, and -1 is refused instead of
        // becoming 4294967295.
        if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(std::numeric_limits<T>::max())
                                     : it->get<int64_t>() < int64_t(std::numeric_limits<T>::min()) ||
                                           it->get<int64_t>() > int64_t(std::numeric_limits<T>::max()))
            return false;
    }
    out = it->get<T>();
    return true;
}

template <typename T>
bool take(const Json& object, const char* key, std::optional<T>& out)
{
    const auto it = object.find(key);
    // Null is a valid "nothing", while a missing key falls through to the plain take and fails
    // there.
    if (it != object.end() && it->is_null()) {
        out.reset();
        return true;
    }
    // Read into a local first, so out keeps its old content when the value is of the wrong kind.
    T value{};
    if (!take(object, key, value))
        return false;
    out = value;
    return true;
}

}  // namespace

std::string final_record_line(const FinalRecord& r)
{
    // Made an array explicitly: a unit without ranges then gives [] and not null, which the reader
    // would refuse.
    Json ranges = Json::array();
    for (const RangeSum& range : r.ranges)
        ranges.push_back({{"start", range.start}, {"end", range.end}, {"sum", range.sum}, {"bytes", range.bytes}});
    const Json line = {
        {"final", true},
        {"run", r.run},
        {"unit", r.unit},
        {"slot", r.slot},
        {"label", r.label},
        {"device", r.device},
        {"folder", r.folder},
        {"deliverable", r.deliverable},
        {"paramfile", r.paramfile},
        {"started", r.started},
        {"ended", r.ended},
        {"seconds", r.seconds},
        {"outcome", outcome_name(r.outcome)},
        {"code", or_null(r.code)},
        {"message", r.message},
        {"ranges", ranges},
        {"fullsum", or_null(r.fullsum)},
        {"expected_fullsum", or_null(r.expected_fullsum)},
        {"device_lost", r.device_lost},
        {"serial", or_null(r.serial)},
        {"serial_state", r.serial_state.empty() ? Json(nullptr) : Json(r.serial_state)},
    };
    // A device or folder name may hold bytes that are no character; they become U+FFFD.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<FinalRecord> final_record_from_line(const std::string& text)
{
    // With exceptions turned off, text that is no JSON gives a discarded value, which is no object
    // and ends at the next check.
    const Json line = Json::parse(text, nullptr, false);
    bool final = false;
    if (!line.is_object() || !take(line, "final", final) || !final)
        return std::nullopt;
    FinalRecord r;
    std::string outcome;
    // Stops at the first value that fails, which leaves r partly filled; it is dropped below, so
    // no caller sees it. Keys not asked for here are ignored.
    const bool whole = take(line, "run", r.run) && take(line, "unit", r.unit) && take(line, "slot", r.slot) &&
                       take(line, "label", r.label) && take(line, "device", r.device) &&
                       take(line, "folder", r.folder) && take(line, "deliverable", r.deliverable) &&
                       take(line, "paramfile", r.paramfile) && take(line, "started", r.started) &&
                       take(line, "ended", r.ended) && take(line, "seconds", r.seconds) &&
                       take(line, "outcome", outcome) && take(line, "code", r.code) &&
                       take(line, "message", r.message) && take(line, "fullsum", r.fullsum) &&
                       take(line, "expected_fullsum", r.expected_fullsum) &&
                       take(line, "device_lost", r.device_lost);
    const auto named = outcome_from_name(outcome);
    const auto ranges = line.find("ranges");
    if (!whole || !named || ranges == line.end() || !ranges->is_array())
        return std::nullopt;
    r.outcome = *named;
    // A record of a station without values, or of an fwbench before them, has none.
    std::optional<std::string> state;
    // The two keys may be missing, but one that is there with the wrong kind still spoils the
    // line.
    if ((line.contains("serial") && !take(line, "serial", r.serial)) ||
        (line.contains("serial_state") && !take(line, "serial_state", state)))
        return std::nullopt;
    // The writer turns an empty state into null, so null and a missing key both come back as
    // empty.
    r.serial_state = state.value_or("");
    for (const Json& range : *ranges) {
        RangeSum sum;
        if (!range.is_object() || !take(range, "start", sum.start) || !take(range, "end", sum.end) ||
            !take(range, "sum", sum.sum) || !take(range, "bytes", sum.bytes))
            return std::nullopt;
        r.ranges.push_back(sum);
    }
    return r;
}

std::string local_time_text(std::time_t time)
{
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[40], offset[8];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // "+0530" is put together as "+05", ":" and "30". Without a five-character offset the time
    // goes out bare, and parse_iso_instant would refuse it.
    if (std::strftime(offset, sizeof offset, "%z", &local) != 5)  // +hhmm
        return std::string(text, n);
    return std::string(text, n) + std::string(offset, 3) + ":" + std::string(offset + 3, 2);
}

}  // namespace fwbench
