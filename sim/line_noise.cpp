/*
 * Damages serial traffic at random and makes up random fault rules. The chances come from an
 * option text, and a wrapper around another line applies them to each byte, with a separate random
 * generator for each direction. Since one byte may turn into none, one or two, the wrapper queues
 * the results in both directions and empties a queue before it takes new bytes. The fault rules
 * draw on a generator that the caller passes in.
 */
#include "sim/line_noise.h"

#include <algorithm>
#include <cstdlib>

namespace fwsim {

std::optional<NoiseRates> parse_noise_rates(std::string_view text, std::string& error)
{
    NoiseRates rates;
    // The body runs at least once, so an empty text is refused for lack of an equals sign, and so
    // is the empty item after a trailing comma. When a name is given twice, the later chance wins.
    for (bool more = true; more;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more)
            text = text.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            error = "'" + std::string(item) + "' is not NAME=CHANCE";
            return std::nullopt;
        }
        const std::string_view name = item.substr(0, equals);
        const std::string value(item.substr(equals + 1));
        char* end = nullptr;
        const double chance = std::strtod(value.c_str(), &end);
        // Text left after the number, as in "0.1x", shows at *end. The range test is written as a
        // negation so that NaN, which fails every comparison, is refused too.
        if (value.empty() || *end != '\0' || !(chance >= 0.0 && chance <= 1.0)) {
            error = "'" + value + "' is not a chance of 0 to 1";
            return std::nullopt;
        }
        if (name == "drop")
            rates.drop = chance;
        else if (name == "flip")
            rates.flip = chance;
        else if (name == "dup")
            rates.duplicate = chance;
        else if (name == "insert")
            rates.insert = chance;
        else {
            error = "unknown noise '" + std::string(name) + "' (use drop, flip, dup or insert)";
            return std::nullopt;
        }
    }
    // ByteNoise::pass shares a single roll between 0 and 1 among the four chances, so together
    // they must fit into that range.
    if (rates.drop + rates.flip + rates.duplicate + rates.insert > 1.0) {
        error = "the chances add up to more than 1";
        return std::nullopt;
    }
    return rates;
}

// One roll chooses at most one kind of damage: each chance is subtracted in turn, and the one that
// takes the roll below zero applies. With drop 0.1 and flip 0.2, a roll of 0.25 falls to 0.15 and
// then to -0.05, so the byte is flipped. A roll that outlasts all four leaves the byte as it was.
void ByteNoise::pass(std::uint8_t byte, std::vector<std::uint8_t>& out)
{
    double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    if ((roll -= rates_.drop) < 0.0)
        return;
    if ((roll -= rates_.flip) < 0.0) {
        // Exactly one of the eight bits is inverted, so a flipped byte always differs from the
        // original.
        out.push_back(static_cast<std::uint8_t>(byte ^ (1u << std::uniform_int_distribution<int>(0, 7)(random_))));
        return;
    }
    out.push_back(byte);
    if ((roll -= rates_.duplicate) < 0.0) {
        out.push_back(byte);
        return;
    }
    // The inserted byte follows the real one and may happen to equal it.
    if ((roll -= rates_.insert) < 0.0)
        out.push_back(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_)));
}

namespace {

class NoisyLine final : public Line {
public:
    // The two directions get different seeds, for example 11 and 12 from seed 5, so that they do
    // not suffer the same pattern of damage.
    NoisyLine(std::unique_ptr<Line> line, const NoiseRates& received, const NoiseRates& sent, std::uint32_t seed)
        : line_(std::move(line)), received_(received, seed * 2 + 1), sent_(sent, seed * 2 + 2)
    {
    }

    int fd() const override { return line_->fd(); }
    const std::string& peer_path() const override { return line_->peer_path(); }

    // A byte's noisy form may be two bytes; what does not fit into `buffer` is handed out first
    // on the next read (a paced line reads one byte at a time).
    long read(std::uint8_t* buffer, std::size_t size) override
    {
        // The line is read only when nothing is left over, which keeps the bytes in order. Asking
        // it for no more than size means that a caller who reads byte by byte also takes single
        // bytes from the line.
        if (arrived_.empty()) {
            std::uint8_t raw[2048];
            const long got = line_->read(raw, std::min(sizeof raw, size));
            if (got <= 0)
                return got;
            for (long i = 0; i < got; ++i)
                received_.pass(raw[i], arrived_);
        }
        // When the noise dropped all that was read, n is 0 and the caller sees the same as if
        // nothing had arrived.
        const std::size_t n = std::min(size, arrived_.size());
        std::copy(arrived_.begin(), arrived_.begin() + static_cast<long>(n), buffer);
        arrived_.erase(arrived_.begin(), arrived_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }

    // Takes the bytes one at a time through the noise. What the line does not take at once of a
    // byte's noisy form waits in `carry_` and goes first on the next write; a byte counts as
    // taken once its noisy form was made.
    long write(const std::uint8_t* bytes, std::size_t size) override
    {
        // Leftovers of an earlier byte come first. A return of 0 means that none of the new bytes
        // was taken and the caller still has them all.
        if (!flush_carry())
            return carry_failed_ ? -1 : 0;
        std::size_t taken = 0;
        while (taken < size) {
            carry_.clear();
            sent_.pass(bytes[taken++], carry_);
            // taken already includes this byte even if part of it still waits, so the caller does
            // not offer it again and have it pass the noise twice.
            if (!flush_carry())
                return carry_failed_ ? -1 : static_cast<long>(taken);
        }
        return static_cast<long>(taken);
    }

private:
    // Returns true once carry_ is empty. False means that the line is full for now or gone;
    // carry_failed_ tells which and stays set once the line has failed.
    bool flush_carry()
    {
        while (!carry_.empty()) {
            const long n = line_->write(carry_.data(), carry_.size());
            if (n < 0)
                carry_failed_ = true;
            if (n <= 0)
                return false;
            carry_.erase(carry_.begin(), carry_.begin() + n);
        }
        return true;
    }

    std::unique_ptr<Line> line_;
    ByteNoise received_, sent_;
    std::vector<std::uint8_t> arrived_, carry_;
    bool carry_failed_ = false;
};

}  // namespace

std::unique_ptr<Line> noisy_line(std::unique_ptr<Line> line, const NoiseRates& received, const NoiseRates& sent,
                                 std::uint32_t seed)
{
    return std::make_unique<NoisyLine>(std::move(line), received, sent, seed);
}

FaultRule random_fault(Kind kind, std::uint32_t n, std::uint32_t longest_ms, std::mt19937& random)
{
    std::vector<FaultType> fitting = {FaultType::silent, FaultType::delay, FaultType::gap, FaultType::wrong_head};
    if (kind != Kind::block) {  // a block has no answer to cut or to follow
        fitting.push_back(FaultType::truncate);
        fitting.push_back(FaultType::trailing);
    }
    if (kind == Kind::erase || kind == Kind::block || kind == Kind::end)
        fitting.push_back(FaultType::status);
    if (kind == Kind::sect)
        fitting.push_back(FaultType::wrong_echo);
    auto pick = [&random](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // The value starts as 0 and unset. A silent fault keeps it so, and so may wrong_head and
    // truncate, where a coin toss decides whether a value is given.
    FaultRule rule{fitting[pick(0, static_cast<std::uint32_t>(fitting.size() - 1))], kind, 0, false, n};
    switch (rule.type) {
    case FaultType::delay:
    case FaultType::gap:
        rule.value = pick(0, longest_ms);
        rule.has_value = true;
        break;
    case FaultType::wrong_head:
        rule.has_value = pick(0, 1) == 1;  // the head of another exchange, or any byte
        rule.value = rule.has_value ? pick(0, 255) : 0;
        break;
    case FaultType::truncate:
        rule.has_value = pick(0, 1) == 1;
        rule.value = rule.has_value ? pick(0, 4) : 0;
        break;
    case FaultType::status:
        rule.value = pick(0, 12);
        rule.has_value = true;
        break;  // 0 and 12: unlisted
    case FaultType::wrong_echo:
        rule.value = pick(0, 8);
        rule.has_value = true;
        break;
    case FaultType::trailing:
        rule.value = pick(0, 255);
        rule.has_value = true;
        break;
    case FaultType::silent: break;
    }
    return rule;
}

}  // namespace fwsim
