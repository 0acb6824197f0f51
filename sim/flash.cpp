/*
 * Keeps the flash cells and a running 32-bit sum of them in step, so that asking for the sum costs
 * no pass over the memory. Erasing and programming correct the sum by what they change, while
 * loading an image counts it afresh. An erase checks its own range; programming does not, so the
 * caller has to make sure of the range first, for which contains() serves.
 */
#include "sim/flash.h"

#include <algorithm>
#include <numeric>

namespace fwsim {

Flash::Flash(std::size_t size, std::size_t erase_block)
    : cells_(size, kErased), erase_block_(erase_block), sum_(static_cast<std::uint32_t>(size * kErased))
{
}

namespace {
std::uint32_t sum_of(auto begin, auto end)
{
    return std::accumulate(begin, end, std::uint32_t{0}, [](std::uint32_t s, std::uint8_t b) { return s + b; });
}
}  // namespace

bool Flash::erase(std::uint32_t address, std::uint32_t count)
{
    if (count == 0)
        return true;
    const std::size_t first = address / erase_block_;
    // The first test keeps the subtraction from going below zero. Comparing count with the blocks
    // left, instead of adding it to first, keeps a huge count from wrapping round.
    if (first >= block_count() || count > block_count() - first)
        return false;
    auto begin = cells_.begin() + static_cast<std::ptrdiff_t>(first * erase_block_);
    auto end = begin + static_cast<std::ptrdiff_t>(count * erase_block_);
    // Unsigned arithmetic wraps modulo 2^32, so the sum comes out right even when it passes below
    // zero here.
    sum_ -= sum_of(begin, end);
    sum_ += static_cast<std::uint32_t>(count * erase_block_ * kErased);
    std::fill(begin, end, kErased);
    return true;
}

bool Flash::contains(std::uint32_t address, std::size_t length) const
{
    return address <= cells_.size() && length <= cells_.size() - address;
}

bool Flash::program(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // Sums and the refused bits in plain accumulators, so that the loop runs many bytes a step.
    std::uint8_t* cells = cells_.data() + address;
    std::uint8_t refused = 0;  // bits asked to go from 0 to 1
    std::uint32_t before = 0, after = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint8_t old = cells[i];
        const std::uint8_t programmed = static_cast<std::uint8_t>(old & data[i]);
        // Old 0xF0 with data 0x3C leaves 0x30 in the cell and puts 0x0C, the two bits that cannot
        // rise, into refused.
        refused = static_cast<std::uint8_t>(refused | (data[i] & ~old));
        before += old;
        after += programmed;
        cells[i] = programmed;
    }
    sum_ += after - before;
    return refused == 0;
}

void Flash::load(std::span<const std::uint8_t> image)
{
    const std::size_t n = std::min(image.size(), cells_.size());
    std::copy_n(image.begin(), n, cells_.begin());
    std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(n), cells_.end(), kErased);
    sum_ = sum_of(cells_.begin(), cells_.end());
}

}  // namespace fwsim
