/*
 * Converts outcomes to their record texts and back through one shared table, so the two directions
 * cannot disagree.
 */
#include "fwbench/final_record.h"

namespace fwbench {

namespace {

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
    return "?";
}

std::optional<Outcome> outcome_from_name(const std::string& name)
{
    for (const auto& entry : kOutcomeNames)
        if (name == entry.name)
            return entry.outcome;
    // Matching is exact, case included; "?", given for an outcome without a row, has no row itself
    // and so ends here too.
    return std::nullopt;
}

}  // namespace fwbench
