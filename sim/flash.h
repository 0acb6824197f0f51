// The target's flash: block-erase, byte-program memory whose erased state is 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fwsim {

class Flash {
public:
    static constexpr std::uint8_t kErased = 0xFF;

    // size must be a whole number of erase blocks.
    Flash(std::size_t size, std::size_t erase_block);

    std::size_t size() const { return cells_.size(); }
    std::size_t erase_block() const { return erase_block_; }
    std::size_t block_count() const { return cells_.size() / erase_block_; }

    // Erases `count` erase blocks starting with the one that holds `address`. An erase that would
    // reach past the end changes nothing and returns false. count 0 erases nothing and succeeds.
    bool erase(std::uint32_t address, std::uint32_t count);

    // True when [address, address + length) lies inside the flash.
    bool contains(std::uint32_t address, std::size_t length) const;

    // Programs bytes as the cells allow: a bit can only go from 1 to 0, so each cell becomes
    // old AND new. Returns false when some byte asked for a 1 where the cell already held a 0
    // (what a verify after programming finds). The range must be inside the flash.
    bool program(std::uint32_t address, std::span<const std::uint8_t> data);

    // 32-bit wrapping sum of every byte, kept up to date as cells change.
    std::uint32_t sum() const { return sum_; }

    std::span<const std::uint8_t> bytes() const { return cells_; }
    // Replaces the start of the flash with `image` (at most size() bytes); the rest is erased.
    void load(std::span<const std::uint8_t> image);

private:
    std::vector<std::uint8_t> cells_;
    std::size_t erase_block_;
    std::uint32_t sum_;
};

}  // namespace fwsim
