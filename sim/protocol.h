// Byte values and frame shapes of the line protocol, as the target sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fwsim {

// Commands from the PC.
inline constexpr std::uint8_t C_WMODE = 0xD6;
inline constexpr std::uint8_t C_SECT = 0x82;
inline constexpr std::uint8_t C_ERASE = 0x85;
inline constexpr std::uint8_t C_BLOCK = 0x83;
inline constexpr std::uint8_t C_END = 0x84;
inline constexpr std::uint8_t C_FCHK = 0x86;
inline constexpr std::uint8_t C_FCMP = 0x89;

// Replies of the target.
inline constexpr std::uint8_t R_WMACK = 0x81;
inline constexpr std::uint8_t R_SECT = 0x84;
inline constexpr std::uint8_t R_ERASED = 0x85;
inline constexpr std::uint8_t R_ERSERR = 0x88;
inline constexpr std::uint8_t R_WREND = 0x82;
inline constexpr std::uint8_t R_WRERR = 0x83;
inline constexpr std::uint8_t R_FCHK = 0x86;

// Status bytes the target itself produces (any other comes only from a fault option).
inline constexpr std::uint8_t ST_CHECKSUM = 3;      // write: data sum differs
inline constexpr std::uint8_t ST_PROHIBITED = 4;    // write: block outside the flash
inline constexpr std::uint8_t ST_VERIFY = 7;        // write: a 0 bit should have become 1
inline constexpr std::uint8_t ST_BLOCK_ERASE = 11;  // erase: range reaches past the flash

inline constexpr int kMinSizeCode = 1;
inline constexpr int kMaxSizeCode = 7;
inline constexpr int kStartSizeCode = 3;

// Block size selected by a sector-size code 1 to 7: 128 x 2^(code-1).
constexpr std::size_t block_size_of(int code)
{
    return std::size_t{128} << (code - 1);
}

// The kinds of command frame, for counting and for addressing faults.
enum class Kind { wmode, sect, erase, block, end, fchk, fcmp };
inline constexpr std::size_t kKindCount = 7;

std::string_view kind_name(Kind kind);
std::optional<Kind> kind_from_name(std::string_view name);

// Frame kind of a head byte in write mode; nothing for a byte that starts no frame.
std::optional<Kind> kind_of_head(std::uint8_t head);

}  // namespace fwsim
