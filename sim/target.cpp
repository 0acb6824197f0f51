/*
 * Plays the device end of the line protocol on a flash image, with faults and noise mixed in on
 * request. Received bytes gather in frame_; finish_frame() passes a complete frame to its handler,
 * which updates flash and view and answers through respond(). Answers and noise wait in pending_
 * under their due times until take_due() hands them over, and next_deadline() tells the caller
 * when to come back. No method reads a clock or sleeps: time comes in as now, so work such as an
 * erase is done at once and only its answer is held back.
 */
#include "sim/target.h"

#include "sim/line_noise.h"

#include <algorithm>

namespace fwsim {

namespace {

std::uint32_t big_endian(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

// The sum goes out most significant byte first: 0x01020304 follows the head as 01 02 03 04.
std::vector<std::uint8_t> with_sum(std::uint8_t head, std::uint32_t sum)
{
    return {head, static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
            static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
}

}  // namespace

// Both generators take their seed from the member, because the parameter has been moved from by
// then; faults_ must therefore be declared ahead of them. random_ serves the noise and chaos_ the
// random faults and reply jitter, so drawing a fault does not shift the noise sequence.
Target::Target(Flash& flash, TargetTiming timing, FaultPlan faults, Clock::time_point now, UnitSupply supply)
    : flash_(flash), timing_(timing), faults_(std::move(faults)), erased_blocks_(flash.block_count(), false),
      supply_(supply), random_(faults_.seed), chaos_(faults_.seed ^ 0x9E3779B9u)
{
    if (supply_.numbered) {
        view_.unit = 1;
        // Keeps the flash as it was before the first write, for put_on() to load into each later
        // unit.
        if (!supply_.new_erased)
            start_image_.assign(flash.bytes().begin(), flash.bytes().end());
    }
    last_due_ = now;
    plan_next_noise(now);
}

void Target::notify(RxFate fate, std::span<const std::uint8_t> bytes)
{
    if (observer_)
        observer_(fate, bytes);
}

void Target::receive(std::uint8_t byte, Clock::time_point now)
{
    if (!powered_) {
        notify(RxFate::ignored, {&byte, 1});
        return;
    }
    // A frame that has timed out is dropped first, so that this byte starts a new one instead of
    // being added to the old.
    advance(now);
    if (frame_.empty())
        start_byte(byte, now);
    else
        frame_byte(byte, now);
    after_received(1, now);
}

void Target::after_received(std::size_t n, Clock::time_point now)
{
    last_rx_ = now;
    const std::uint64_t before = received_;
    received_ += n;
    // True only for the call that reaches the count: with off_after 10, going from 9 to 10
    // switches off, going from 10 to 11 does not, and 0 never does. The check runs after the byte
    // was handled, so an answer that this byte brought about is still pending and is lost in
    // switch_off().
    if (faults_.off_after > before && faults_.off_after <= received_)
        switch_off();
}

// Tells how many bytes can be appended to a block frame in one go; 0 means that the next byte must
// go through the single-byte path. Head and address take that path, so that frame_byte() sees the
// frame at exactly four bytes and checks the range. With size code 3 the frame is 4 + 512 bytes
// long, so 4 bytes held and 4096 available give a piece of 512.
std::size_t Target::block_data_piece(std::size_t available) const
{
    if (!powered_ || frame_.size() < 4 || frame_[0] != C_BLOCK)
        return 0;
    std::size_t n = std::min(available, frame_length_ - frame_.size());
    // The switch-off after N bytes comes at its byte, as it would one byte at a time.
    if (faults_.off_after > received_)
        n = std::min<std::uint64_t>(n, faults_.off_after - received_);
    return n;
}

void Target::receive(std::span<const std::uint8_t> bytes, Clock::time_point now)
{
    while (!bytes.empty()) {
        const std::size_t n = block_data_piece(bytes.size());
        if (n == 0) {
            receive(bytes.front(), now);
            bytes = bytes.subspan(1);
            continue;
        }
        advance(now);
        frame_.insert(frame_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (frame_.size() == frame_length_)
            finish_frame(now);
        after_received(n, now);
        bytes = bytes.subspan(n);
    }
}

void Target::start_byte(std::uint8_t byte, Clock::time_point now)
{
    if (!write_mode_) {
        // Before write mode the target listens for the request alone.
        if (byte == C_WMODE) {
            notify(RxFate::frame, {&byte, 1});
            handle_write_mode(now);
        } else {
            notify(RxFate::ignored, {&byte, 1});
        }
        return;
    }
    auto kind = kind_of_head(byte);
    // In write mode a repeated request (and the 0x55 0xFF some writers send after it) is ignored,
    // as is any byte that starts no frame.
    if (!kind || *kind == Kind::wmode) {
        notify(RxFate::ignored, {&byte, 1});
        return;
    }
    frame_.assign(1, byte);
    block_refused_ = false;
    // The head of any new frame ends the countdown to the swap, even if the frame is never
    // completed. handle_checksum() starts it again.
    checksum_answered_.reset();
    switch (*kind) {
    case Kind::sect: frame_length_ = 2; break;
    case Kind::erase: frame_length_ = 6; break;
    // The length is settled at the head, from the size code in force at that moment.
    case Kind::block: frame_length_ = 4 + block_size_of(size_code_); break;
    case Kind::end:
    case Kind::fcmp: frame_length_ = 5; break;
    default: frame_length_ = 1; break;
    }
    // A one-byte frame is complete already; frame_byte() is only called for the second byte
    // onwards.
    if (frame_.size() == frame_length_)
        finish_frame(now);
}

void Target::frame_byte(std::uint8_t byte, Clock::time_point now)
{
    frame_.push_back(byte);
    if (frame_[0] == C_BLOCK && frame_.size() == 4)
        check_block_range(now);
    if (frame_.size() == frame_length_)
        finish_frame(now);
}

void Target::finish_frame(Clock::time_point now)
{
    notify(RxFate::frame, frame_);
    ++view_.frames;
    const Kind kind = *kind_of_head(frame_[0]);
    const CommandCount n = count(kind);
    // Drawn before the handler runs, since the handlers look the rule up through fault().
    draw_random_fault(kind, n);
    switch (kind) {
    case Kind::sect: handle_designation(n, now); break;
    case Kind::erase: handle_erase(n, now); break;
    case Kind::block: handle_block(n, now); break;
    case Kind::end: handle_end(n, now); break;
    case Kind::fchk:
    case Kind::fcmp: handle_checksum(kind, n, now); break;
    case Kind::wmode: break;
    }
    // Cleared only now, because the handlers read address and data in place from frame_.
    frame_.clear();
    frame_length_ = 0;
}

// The request does not pass through finish_frame(), so it is counted and given its random fault
// here, and view_.frames does not include it.
void Target::handle_write_mode(Clock::time_point now)
{
    const CommandCount n = count(Kind::wmode);
    draw_random_fault(Kind::wmode, n);
    if (faults_.noise_before_ack > 0 && !fault(FaultType::silent, Kind::wmode, n)) {
        std::vector<std::uint8_t> noise(faults_.noise_before_ack);
        // The noise never contains R_WMACK, so the PC cannot take a noise byte for the answer. It
        // is scheduled ahead of the answer, and schedule() keeps that order.
        for (auto& b : noise)
            b = noise_byte(true);
        schedule(now + timing_.reply, std::move(noise), true);
    }
    // A request the target did not answer is one it did not see: it stays out of write mode.
    if (!respond(Kind::wmode, n, {R_WMACK}, Millis{0}, now))
        return;
    write_mode_ = true;
    std::fill(erased_blocks_.begin(), erased_blocks_.end(), false);
    view_.phase = TargetView::Phase::idle;
}

// Begins a new write. A programmed count of 0 also tells handle_block() that the next block sets
// the start of the range shown.
void Target::start_new_sum()
{
    data_sum_ = 0;
    verify_failed_ = false;
    view_.programmed = 0;
}

void Target::handle_designation(const CommandCount& n, Clock::time_point now)
{
    const int code = frame_[1];
    // A code out of range leaves the block size as it was; the echo shows the code in force.
    if (code >= kMinSizeCode && code <= kMaxSizeCode)
        size_code_ = code;
    view_.size_code = size_code_;
    start_new_sum();
    // A wrong echo changes the answer alone; size_code_ stays, and later block frames are measured
    // by it.
    std::uint8_t echo = static_cast<std::uint8_t>(size_code_);
    if (auto* rule = fault(FaultType::wrong_echo, Kind::sect, n))
        echo = static_cast<std::uint8_t>(rule->value);
    view_.phase = TargetView::Phase::idle;
    respond(Kind::sect, n, {R_SECT, echo}, Millis{0}, now);
}

void Target::handle_erase(const CommandCount& n, Clock::time_point now)
{
    const std::uint32_t address = big_endian(std::span(frame_).subspan(1, 3));
    const std::uint32_t blocks = big_endian(std::span(frame_).subspan(4, 2));
    start_new_sum();
    // The fault is looked up before the flash is touched, so a refused erase leaves the contents
    // as they were.
    if (auto* rule = fault(FaultType::status, Kind::erase, n)) {
        respond(Kind::erase, n, {R_ERSERR, static_cast<std::uint8_t>(rule->value)}, Millis{0}, now);
        return;
    }
    if (!flash_.erase(address, blocks)) {
        respond(Kind::erase, n, {R_ERSERR, ST_BLOCK_ERASE}, Millis{0}, now);
        return;
    }
    const Millis work = timing_.erase_per_block * blocks;
    view_.phase = TargetView::Phase::erasing;
    view_.erase_address = address;
    view_.erase_blocks = blocks;
    // The marks serve only the progress range in the view. With erase blocks of 0x10000 bytes,
    // address 0x010000 and a count of 2 mark blocks 1 and 2.
    if (blocks > 0)
        std::fill_n(erased_blocks_.begin() + static_cast<std::ptrdiff_t>(address / flash_.erase_block()), blocks, true);
    // Leaves out jitter and delay faults; take_due() also waits for pending_ to empty, so a late
    // answer still keeps the phase.
    view_.busy_until = now + timing_.reply + work;
    respond(Kind::erase, n, {R_ERASED}, work, now);
}

// Guesses where a write that starts at address will end: at the end of the run of erased blocks.
// With blocks 1 and 2 of 0x10000 bytes erased, 0x010000 gives 0x030000. If the block at address
// was not erased, the end of the flash is returned.
std::uint32_t Target::erased_run_end(std::uint32_t address) const
{
    std::size_t block = address / flash_.erase_block();
    if (block >= erased_blocks_.size() || !erased_blocks_[block])
        return static_cast<std::uint32_t>(flash_.size());
    while (block < erased_blocks_.size() && erased_blocks_[block])
        ++block;
    return static_cast<std::uint32_t>(block * flash_.erase_block());
}

void Target::check_block_range(Clock::time_point now)
{
    const std::uint32_t address = big_endian(std::span(frame_).subspan(1, 3));
    if (flash_.contains(address, block_size_of(size_code_)))
        return;
    // Refused as soon as the address is known; the data bytes that follow are taken and dropped.
    block_refused_ = true;
    // Counting ahead gives the refusal the number that finish_frame() will give this frame once
    // its data is in, without counting it twice.
    respond(Kind::block, count(Kind::block, true), {R_WRERR, ST_PROHIBITED}, Millis{0}, now);
}

void Target::handle_block(const CommandCount& n, Clock::time_point now)
{
    if (block_refused_)
        return;
    const std::uint32_t address = big_endian(std::span(frame_).subspan(1, 3));
    // A block refused by a fault is neither programmed nor summed, so the sum compared at C_END
    // lacks its bytes.
    if (auto* rule = fault(FaultType::status, Kind::block, n)) {
        respond(Kind::block, n, {R_WRERR, static_cast<std::uint8_t>(rule->value)}, Millis{0}, now);
        return;
    }
    auto data = std::span(frame_).subspan(4);
    if (view_.programmed == 0) {
        view_.program_address = address;
        view_.range_end = erased_run_end(address);
    }
    if (!flash_.program(address, data))
        verify_failed_ = true;
    // The sum covers the bytes received, not what the flash holds afterwards. A failed program()
    // thus leaves the sum right and is reported on its own as ST_VERIFY.
    for (std::uint8_t b : data)
        data_sum_ += b;
    view_.programmed += data.size();
    // Data past the erased blocks: the range may run on to the flash end.
    if (view_.program_address + view_.programmed > view_.range_end)
        view_.range_end = static_cast<std::uint32_t>(flash_.size());
    view_.phase = TargetView::Phase::programming;
    // Blocks have no answer; only a fault rule (a stray head) can make one.
    respond(Kind::block, n, {}, Millis{0}, now);
}

void Target::handle_end(const CommandCount& n, Clock::time_point now)
{
    const std::uint32_t expected = big_endian(std::span(frame_).subspan(1, 4));
    // Sum and verify result are copied before start_new_sum() clears them. The clearing comes
    // first so that a failed end, too, leaves a fresh start for the next write.
    const std::uint32_t sum = data_sum_;
    const bool verify_failed = verify_failed_;
    start_new_sum();
    view_.phase = TargetView::Phase::idle;
    if (auto* rule = fault(FaultType::status, Kind::end, n)) {
        respond(Kind::end, n, {R_WRERR, static_cast<std::uint8_t>(rule->value)}, Millis{0}, now);
    } else if (expected != sum) {
        respond(Kind::end, n, {R_WRERR, ST_CHECKSUM}, Millis{0}, now);
    } else if (verify_failed) {
        respond(Kind::end, n, {R_WRERR, ST_VERIFY}, Millis{0}, now);
    } else {
        view_.phase = TargetView::Phase::finishing;
        view_.busy_until = now + timing_.reply + timing_.program;
        respond(Kind::end, n, {R_WREND}, timing_.program, now);
    }
}

// The countdown to the swap starts only if an answer was really scheduled; last_due_ then holds
// the time of its last piece, also when a gap fault has split it.
void Target::handle_checksum(Kind kind, const CommandCount& n, Clock::time_point now)
{
    // The comparison frame carries the PC's expected value; the target answers it like a plain
    // request, with its own sum, and leaves the judgement to the PC.
    const std::uint32_t sum = flash_.sum();
    std::fill(erased_blocks_.begin(), erased_blocks_.end(), false);
    view_.checksum = sum;
    view_.phase = TargetView::Phase::checksum;
    // The operator's wait counts from the end of the answer, its last byte's due time.
    if (respond(kind, n, with_sum(R_FCHK, sum), Millis{0}, now))
        checksum_answered_ = last_due_;
}

// Numbers a command twice: over the whole run and within the unit on the slot, whose counts
// put_on() sets back to zero. With ahead the next numbers are returned and nothing is stored.
CommandCount Target::count(Kind kind, bool ahead)
{
    const auto k = static_cast<std::size_t>(kind);
    if (ahead)
        return {counts_[k] + 1, unit_counts_[k] + 1, view_.unit};
    return {++counts_[k], ++unit_counts_[k], view_.unit};
}

const FaultRule* Target::fault(FaultType type, Kind kind, const CommandCount& n) const
{
    // A random rule goes before the planned ones. Matching it by the run-wide number ties it to
    // the one frame it was drawn for.
    if (random_rule_ && random_rule_->type == type && random_rule_->kind == kind && random_rule_->nth == n.life)
        return &*random_rule_;
    return faults_.find(type, kind, n);
}

void Target::draw_random_fault(Kind kind, const CommandCount& n)
{
    random_rule_.reset();
    if (faults_.random_fault_chance > 0.0 && std::bernoulli_distribution(faults_.random_fault_chance)(chaos_))
        random_rule_ = random_fault(kind, n.life, faults_.random_fault_ms, chaos_);
}

Millis Target::reply_jitter()
{
    if (faults_.reply_jitter_ms == 0)
        return Millis{0};
    return Millis{std::uniform_int_distribution<std::uint32_t>(0, faults_.reply_jitter_ms)(chaos_)};
}

// Bends an answer by the fault rules and schedules what is left. The order matters: the head is
// replaced first, then the answer is cut, then a trailing byte is added, so that byte follows the
// cut answer. The result is false when a command that needs an answer gets none;
// handle_write_mode() then stays out of write mode.
bool Target::respond(Kind kind, const CommandCount& n, std::vector<std::uint8_t> bytes, Millis work,
                     Clock::time_point now)
{
    if (fault(FaultType::silent, kind, n))
        return false;
    if (auto* rule = fault(FaultType::wrong_head, kind, n)) {
        const auto head = rule->has_value ? static_cast<std::uint8_t>(rule->value) : default_wrong_head(kind);
        if (bytes.empty())
            bytes.push_back(head);
        else
            bytes[0] = head;
    }
    if (auto* rule = fault(FaultType::truncate, kind, n)) {
        // Without a value the last byte is lost: a checksum answer of 5 bytes keeps 4, and a
        // one-byte answer vanishes, which counts as silence.
        const std::size_t keep = rule->has_value ? rule->value : (bytes.empty() ? 0 : bytes.size() - 1);
        if (keep < bytes.size())
            bytes.resize(keep);
    }
    if (auto* rule = faults_.find(FaultType::trailing, kind, n); rule && !bytes.empty())
        bytes.push_back(static_cast<std::uint8_t>(rule->value));
    if (bytes.empty())
        return kind == Kind::block;  // a block has nothing to answer anyway
    Clock::time_point due = now + timing_.reply + work + reply_jitter();
    if (auto* rule = fault(FaultType::delay, kind, n))
        due += Millis{rule->value};
    // The first byte leaves at the due time and the rest later by the rule's milliseconds. A
    // single byte cannot be split and goes out whole.
    if (auto* rule = fault(FaultType::gap, kind, n); rule && bytes.size() > 1) {
        std::vector<std::uint8_t> rest(bytes.begin() + 1, bytes.end());
        bytes.resize(1);
        schedule(due, std::move(bytes), false);
        schedule(due + Millis{rule->value}, std::move(rest), false);
    } else {
        schedule(due, std::move(bytes), false);
    }
    return true;
}

void Target::schedule(Clock::time_point due, std::vector<std::uint8_t> bytes, bool noise)
{
    // Answers leave in the order they were made, even when a later one has less work to do.
    due = std::max(due, last_due_);
    // If an erase answer is due at 2000 ms, one made later for 105 ms is moved to 2000 ms as well.
    // pending_ must therefore hold several entries of the same time and give them back in the
    // order they were added.
    last_due_ = due;
    pending_.emplace(due, Outgoing{std::move(bytes), noise});
}

// Answers not yet taken are lost, as is a frame half received. The flash, the counts and the unit
// number stay.
void Target::switch_off()
{
    powered_ = false;
    write_mode_ = false;
    pending_.clear();
    next_noise_.reset();
    if (!frame_.empty())
        drop_frame(RxFate::incomplete);
    view_.phase = TargetView::Phase::off;
}

// Starts the target afresh, whether it was on or off. The flash contents and command counts
// survive; write mode, size code, sum and erase marks do not.
void Target::power_cycle(Clock::time_point now)
{
    if (slot_empty_)
        return;
    if (!frame_.empty())
        drop_frame(RxFate::incomplete);
    pending_.clear();
    powered_ = true;
    write_mode_ = false;
    size_code_ = kStartSizeCode;
    start_new_sum();
    std::fill(erased_blocks_.begin(), erased_blocks_.end(), false);
    // Without this, new answers would be held back behind the due time of answers just thrown
    // away.
    last_due_ = now;
    checksum_answered_.reset();
    const std::uint64_t frames = view_.frames;
    const std::uint32_t unit = view_.unit;
    view_ = TargetView{};
    view_.frames = frames;
    view_.unit = unit;
    faults_.off_after = 0;  // the switch-off happens once; after power-on the target stays on
    plan_next_noise(now);
}

std::optional<Clock::time_point> Target::swap_due() const
{
    if (slot_empty_ || !supply_.swap_after || !checksum_answered_)
        return std::nullopt;
    return *checksum_answered_ + *supply_.swap_after;
}

void Target::take_off()
{
    if (slot_empty_)
        return;
    switch_off();
    slot_empty_ = true;
    checksum_answered_.reset();
    ++taken_off_;
    // Set after switch_off(), which leaves the phase at off.
    view_.phase = TargetView::Phase::no_unit;
}

bool Target::put_on(Clock::time_point now)
{
    // units of 0 sets no limit. With 3 units the call fails once the third has been taken off.
    if (!slot_empty_ || (supply_.units != 0 && taken_off_ >= supply_.units))
        return false;
    // Must come before power_cycle(), which does nothing while the slot is empty.
    slot_empty_ = false;
    flash_.load(start_image_);  // empty when new units come erased
    unit_counts_ = {};
    ++view_.unit;
    // A switch-off after N bytes counts over the whole run: a new unit does not cancel it.
    const std::uint64_t off_after = faults_.off_after;
    power_cycle(now);
    faults_.off_after = off_after;
    return true;
}

void Target::drop_frame(RxFate fate)
{
    notify(fate, frame_);
    frame_.clear();
    frame_length_ = 0;
}

std::uint8_t Target::noise_byte(bool avoid_ack)
{
    std::uniform_int_distribution<int> dist(0, 255);
    for (;;) {
        auto b = static_cast<std::uint8_t>(dist(random_));
        if (!avoid_ack || b != R_WMACK)
            return b;
    }
}

// Draws the pause to the next noise byte at random, with a mean of 1 / noise_rate seconds: a rate
// of 0.5 gives one byte every two seconds on average.
void Target::plan_next_noise(Clock::time_point from)
{
    if (faults_.noise_rate <= 0.0)
        return;
    std::exponential_distribution<double> gap(faults_.noise_rate);
    next_noise_ = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random_)));
}

void Target::advance(Clock::time_point now)
{
    if (!frame_.empty() && timing_.frame_timeout.count() > 0 && now - last_rx_ > timing_.frame_timeout)
        drop_frame(RxFate::incomplete);
    while (powered_ && next_noise_ && *next_noise_ <= now) {
        // Noise is not an answer: it goes out when it happens, between answers or not.
        pending_.emplace(*next_noise_, Outgoing{{noise_byte(false)}, true});
        // Planned from the last noise byte and not from now, so the rate holds however seldom
        // advance() is called; the loop catches up on all that fell due in between.
        plan_next_noise(*next_noise_);
    }
}

std::vector<Outgoing> Target::take_due(Clock::time_point now)
{
    std::vector<Outgoing> due;
    while (!pending_.empty() && pending_.begin()->first <= now) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
    }
    // The work counts as over only when its time has passed and nothing is left to send.
    if (powered_ && write_mode_ && pending_.empty() &&
        (view_.phase == TargetView::Phase::erasing || view_.phase == TargetView::Phase::finishing) &&
        now >= view_.busy_until)
        view_.phase = TargetView::Phase::idle;
    return due;
}

std::optional<Clock::time_point> Target::next_deadline() const
{
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    if (!pending_.empty())
        consider(pending_.begin()->first);
    if (next_noise_)
        consider(*next_noise_);
    // advance() drops a frame only when more than the timeout has passed. The extra millisecond
    // makes sure the caller wakes late enough for that.
    if (!frame_.empty() && timing_.frame_timeout.count() > 0)
        consider(last_rx_ + timing_.frame_timeout + Millis{1});
    if (auto swap = swap_due())
        consider(*swap);
    return next;
}

}  // namespace fwsim
