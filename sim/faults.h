// Faults on demand: rules that change how the target answers, chosen on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/protocol.h"

namespace fwsim {

// Every rule may end in #U: it then hits unit U alone (units are numbered from 1 when the
// simulator plays a bench), and its @N counts the commands of that unit; without #U, @N counts
// over the simulator's whole run.
enum class FaultType {
    silent,      // KIND[@N]          no answer
    delay,       // KIND:MS[@N]       whole answer later by MS
    gap,         // KIND:MS[@N]       rest of the answer MS after its head
    wrong_head,  // KIND[:BYTE][@N]   head byte replaced (a stray byte for a kind with no answer)
    truncate,    // KIND[:LEN][@N]    only the first LEN bytes (default: all but the last)
    status,      // KIND:S[@N]        erase, block or end answered with an error head and status S
    wrong_echo,  // BYTE[@N]          designation echo replaced
    trailing,    // KIND:BYTE[@N]     BYTE sent right after the answer, left on the line
};

struct FaultRule {
    FaultType type;
    Kind kind;
    std::uint32_t value;     // MS, BYTE, LEN or S; see the type
    bool has_value;          // false where the value is optional and was left out
    std::uint32_t nth;       // 1-based count of the command of that kind; 0 for every one
    std::uint32_t unit = 0;  // the unit it hits alone, nth counted on that unit; 0 for any unit
};

// Which command of its kind one is: over the simulator's run, and on the unit on the slot.
struct CommandCount {
    std::uint32_t life = 0;
    std::uint32_t on_unit = 0;
    std::uint32_t unit = 0;  // the unit's number, 0 when units are not numbered
};

// Parses the argument of one fault option. On failure returns nothing and sets `error`.
std::optional<FaultRule> parse_fault(FaultType type, std::string_view argument, std::string& error);

// Strict number: decimal, or hexadecimal with 0x. Fails on anything else or above `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

struct FaultPlan {
    std::vector<FaultRule> rules;
    std::uint32_t noise_before_ack = 0;  // random bytes (never 0x81) sent ahead of the ACK
    double noise_rate = 0.0;             // random bytes a second sent at random times
    std::uint64_t off_after = 0;         // switched off after this many received bytes; 0 never
    std::uint32_t seed = 1;
    std::uint32_t reply_jitter_ms = 0;     // every answer later by a random 0 to this many ms
    double random_fault_chance = 0.0;      // chance that a command meets a fault picked at random
    std::uint32_t random_fault_ms = 1000;  // longest delay or gap of such a fault

    // The first rule of `type` for the command of `kind` counted `n`, if any.
    const FaultRule* find(FaultType type, Kind kind, const CommandCount& n) const;
};

// Wrong head sent when the option names no byte: the head of another exchange, so that the PC
// sees a reply of the right shape in the wrong place.
std::uint8_t default_wrong_head(Kind kind);

}  // namespace fwsim
