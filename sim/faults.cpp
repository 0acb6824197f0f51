#include "sim/faults.h"

#include <charconv>

namespace fwsim {

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit of the base, so the end check
    // rejects "12ms". A bare "0x" fails here too: it is read as decimal 0 with the x left over.
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

namespace {

struct ValueSyntax {
    bool allowed;
    bool required;
    std::uint64_t max;
    const char* what;
};

ValueSyntax value_syntax(FaultType type)
{
    switch (type) {
    case FaultType::silent: return {false, false, 0, ""};
    case FaultType::delay:
    case FaultType::gap: return {true, true, 3'600'000, "a time in ms"};
    case FaultType::wrong_head: return {true, false, 255, "a byte"};
    case FaultType::truncate: return {true, false, 4, "a length"};
    case FaultType::status: return {true, true, 255, "a status byte"};
    case FaultType::wrong_echo: return {true, true, 255, "a byte"};
    case FaultType::trailing: return {true, true, 255, "a byte"};
    }
    return {false, false, 0, ""};
}

}  // namespace

std::optional<FaultRule> parse_fault(FaultType type, std::string_view argument, std::string& error)
{
    FaultRule rule{type, Kind::sect, 0, false, 0};
    if (auto hash = argument.find('#'); hash != std::string_view::npos) {
        auto unit = parse_number(argument.substr(hash + 1), 0xFFFFFFFFu);
        if (!unit || *unit == 0) {
            error = "'#' must be followed by a unit number of 1 or more";
            return std::nullopt;
        }
        rule.unit = static_cast<std::uint32_t>(*unit);
        argument = argument.substr(0, hash);
    }
    if (auto at = argument.find('@'); at != std::string_view::npos) {
        auto nth = parse_number(argument.substr(at + 1), 0xFFFFFFFFu);
        if (!nth || *nth == 0) {
            error = "'@' must be followed by a command count of 1 or more";
            return std::nullopt;
        }
        rule.nth = static_cast<std::uint32_t>(*nth);
        argument = argument.substr(0, at);
    }
    const ValueSyntax syntax = value_syntax(type);
    std::string_view value_text;
    bool has_value_text = false;
    if (type == FaultType::wrong_echo) {
        value_text = argument;
        has_value_text = true;
    } else {
        std::string_view kind_text = argument;
        if (auto colon = argument.find(':'); colon != std::string_view::npos) {
            kind_text = argument.substr(0, colon);
            value_text = argument.substr(colon + 1);
            has_value_text = true;
        }
        auto kind = kind_from_name(kind_text);
        if (!kind) {
            error = "unknown command kind '" + std::string(kind_text) +
                    "' (use wmode, sect, erase, block, end, fchk or fcmp)";
            return std::nullopt;
        }
        if (type == FaultType::status && *kind != Kind::erase && *kind != Kind::block && *kind != Kind::end) {
            error = "a status can be given for erase, block or end only";
            return std::nullopt;
        }
        rule.kind = *kind;
    }
    if (has_value_text && !syntax.allowed) {
        error = "this fault takes no value";
        return std::nullopt;
    }
    if (!has_value_text && syntax.required) {
        error = std::string("a value is needed: ") + syntax.what;
        return std::nullopt;
    }
    if (has_value_text) {
        auto value = parse_number(value_text, syntax.max);
        if (!value) {
            error = "'" + std::string(value_text) + "' is not " + syntax.what + " (0 to " + std::to_string(syntax.max) +
                    ")";
            return std::nullopt;
        }
        rule.value = static_cast<std::uint32_t>(*value);
        rule.has_value = true;
    }
    return rule;
}

const FaultRule* FaultPlan::find(FaultType type, Kind kind, const CommandCount& n) const
{
    for (const FaultRule& rule : rules) {
        if (rule.type != type || rule.kind != kind || (rule.unit != 0 && rule.unit != n.unit))
            continue;
        const std::uint32_t nth = rule.unit != 0 ? n.on_unit : n.life;
        if (rule.nth == 0 || rule.nth == nth)
            return &rule;
    }
    return nullptr;
}

std::uint8_t default_wrong_head(Kind kind)
{
    switch (kind) {
    case Kind::end: return R_ERASED;  // 0x85 where 0x82 or 0x83 is awaited
    default: return R_WREND;          // 0x82: a write completion out of place
    }
}

}  // namespace fwsim
