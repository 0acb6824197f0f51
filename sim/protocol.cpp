/*
 * Translates between frame kinds, the names used for them in fault options, and the head bytes
 * that start them on the line.
 */
#include "sim/protocol.h"

#include <array>

namespace fwsim {

namespace {
// Indexed by the value of Kind, so the order must match the enum; kind_from_name() turns a
// position back into a Kind the same way.
constexpr std::array<std::string_view, kKindCount> kKindNames = {"wmode", "sect", "erase", "block",
                                                                 "end",   "fchk", "fcmp"};
}

std::string_view kind_name(Kind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<Kind> kind_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name)
            return static_cast<Kind>(i);
    return std::nullopt;
}

std::optional<Kind> kind_of_head(std::uint8_t head)
{
    switch (head) {
    case C_WMODE: return Kind::wmode;
    case C_SECT: return Kind::sect;
    case C_ERASE: return Kind::erase;
    case C_BLOCK: return Kind::block;
    case C_END: return Kind::end;
    case C_FCHK: return Kind::fchk;
    case C_FCMP: return Kind::fcmp;
    default: return std::nullopt;
    }
}

}  // namespace fwsim
