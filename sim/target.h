// The door of sim/, fwtarget: the flash target's protocol engine. It takes received bytes with
// the time they arrived and produces the bytes it answers, each with the time it is due on the
// line. It makes no system call; the serving loop feeds it and carries its output to the line.
// Used by sim/main.cpp and tests/sim only; sim/ uses the host's libraries and nothing of the
// writer. Errors: a call that can fail returns nothing (std::nullopt) or an error text, with
// the reason in one line for the operator; nothing throws.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "sim/faults.h"
#include "sim/flash.h"
#include "sim/protocol.h"

namespace fwsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct TargetTiming {
    Millis erase_per_block{0};   // erase time of one erase block
    Millis program{0};           // from a matching end-of-data frame to the write completion
    Millis reply{0};             // before every answer
    Millis frame_timeout{1000};  // a frame left unfinished this long is dropped; 0 never
};

// The bench the target sits on, when it plays one: a slot where units are put on, each switched
// on as it arrives, and taken off. Units are numbered from 1; unit 1 is on the slot at the start.
struct UnitSupply {
    bool numbered = false;             // units come and go; otherwise there is one unit, unnumbered
    std::uint32_t units = 0;           // the supply ends when this many have been taken off; 0 never
    std::optional<Millis> swap_after;  // the operator's wait after a full-checksum answer
    bool new_erased = false;           // a new unit's flash is erased, not as it was at the start
};

// What became of received bytes, for the frame log.
enum class RxFate {
    frame,       // a whole command frame, acted on
    ignored,     // bytes that start no frame, or arrive while the target is off
    incomplete,  // a frame dropped unfinished after the frame time-out or a power cycle
};

struct Outgoing {
    std::vector<std::uint8_t> bytes;
    bool noise = false;
};

// What the target is doing, for the status line.
struct TargetView {
    enum class Phase { off, waiting, idle, erasing, programming, finishing, checksum, no_unit };
    Phase phase = Phase::waiting;
    std::uint32_t unit = 0;  // the unit on the slot (the last one with no_unit); 0 when unnumbered
    int size_code = kStartSizeCode;
    std::uint32_t erase_address = 0, erase_blocks = 0;
    // The range being written runs from its first block to range_end (exclusive): the target
    // learns its true end only from the end-of-data frame, so this is the end of the erased
    // blocks that follow on from the first block, or the flash end (see erased_run_end).
    std::uint32_t program_address = 0, range_end = 0;
    std::uint64_t programmed = 0;           // data bytes since the last designation/erase/end
    std::optional<std::uint32_t> checksum;  // last full checksum reported
    std::uint64_t frames = 0;
    Clock::time_point busy_until{};
};

class Target {
public:
    Target(Flash& flash, TargetTiming timing, FaultPlan faults, Clock::time_point now, UnitSupply supply = {});

    using RxObserver = std::function<void(RxFate, std::span<const std::uint8_t>)>;
    void on_rx(RxObserver observer) { observer_ = std::move(observer); }

    void receive(std::uint8_t byte, Clock::time_point now);
    // Bytes that arrived together, taken as if one by one; the data of a block frame is taken in
    // pieces, which keeps up with a line that carries megabytes a second.
    void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
    // Drops an overdue unfinished frame and makes line noise; call whenever time has passed.
    void advance(Clock::time_point now);
    // Answers whose time has come, oldest first.
    std::vector<Outgoing> take_due(Clock::time_point now);
    // The next moment at which advance() or take_due() has work.
    std::optional<Clock::time_point> next_deadline() const;

    // Switched off and on again: out of write mode, nothing pending, the flash kept. Nothing
    // happens while no unit is on the slot.
    void power_cycle(Clock::time_point now);

    // When the operator takes the unit off unasked: the unit has answered a full-checksum
    // request and has then heard no frame for the swap time (bytes it ignores, such as a repeated
    // write-mode request, do not count). Nothing without a swap time or with no unit on the slot.
    std::optional<Clock::time_point> swap_due() const;
    // The unit leaves the slot: nothing is taken or sent until the next one is on. Its flash stays
    // as it was until put_on(), for the caller to keep.
    void take_off();
    // The next unit is put on and switched on, its flash new; false, leaving the slot empty, when
    // the supply has ended or a unit is on the slot already.
    bool put_on(Clock::time_point now);
    bool slot_empty() const { return slot_empty_; }
    std::uint32_t unit() const { return view_.unit; }

    const TargetView& view() const { return view_; }
    bool write_mode() const { return write_mode_; }
    bool powered() const { return powered_; }

private:
    void start_byte(std::uint8_t byte, Clock::time_point now);
    void frame_byte(std::uint8_t byte, Clock::time_point now);
    // How many of `available` next bytes are block data that can be taken in one piece.
    std::size_t block_data_piece(std::size_t available) const;
    void after_received(std::size_t n, Clock::time_point now);
    void finish_frame(Clock::time_point now);
    void handle_write_mode(Clock::time_point now);
    void handle_designation(const CommandCount& n, Clock::time_point now);
    void handle_erase(const CommandCount& n, Clock::time_point now);
    void check_block_range(Clock::time_point now);
    void handle_block(const CommandCount& n, Clock::time_point now);
    void handle_end(const CommandCount& n, Clock::time_point now);
    void handle_checksum(Kind kind, const CommandCount& n, Clock::time_point now);

    // Sends an answer through the fault rules of its command. Returns false when a rule kept the
    // target silent.
    bool respond(Kind kind, const CommandCount& n, std::vector<std::uint8_t> bytes, Millis work, Clock::time_point now);
    void schedule(Clock::time_point due, std::vector<std::uint8_t> bytes, bool noise);
    void start_new_sum();
    // End of the run of erased blocks that holds `address`, or the flash end when that block was
    // not erased since write mode began or the last full checksum (which ends a table walk).
    std::uint32_t erased_run_end(std::uint32_t address) const;
    void switch_off();
    void drop_frame(RxFate fate);
    std::uint8_t noise_byte(bool avoid_ack);
    void plan_next_noise(Clock::time_point from);
    void notify(RxFate fate, std::span<const std::uint8_t> bytes);
    // Counts a command of `kind`; `ahead` gives the count it will have without counting it.
    CommandCount count(Kind kind, bool ahead = false);
    // The rule of `type` for the command of `kind` counted `n`: a random one drawn for it, or one
    // of the command line.
    const FaultRule* fault(FaultType type, Kind kind, const CommandCount& n) const;
    void draw_random_fault(Kind kind, const CommandCount& n);
    Millis reply_jitter();

    Flash& flash_;
    TargetTiming timing_;
    FaultPlan faults_;
    RxObserver observer_;

    bool powered_ = true;
    bool write_mode_ = false;
    int size_code_ = kStartSizeCode;
    std::uint32_t data_sum_ = 0;
    bool verify_failed_ = false;
    std::vector<bool> erased_blocks_;  // one per erase block, erased since write mode or the last full checksum

    std::vector<std::uint8_t> frame_;
    std::size_t frame_length_ = 0;
    bool block_refused_ = false;
    Clock::time_point last_rx_{};

    std::uint64_t received_ = 0;
    std::array<std::uint32_t, kKindCount> counts_{};       // over the run
    std::array<std::uint32_t, kKindCount> unit_counts_{};  // on the unit on the slot

    UnitSupply supply_;
    std::vector<std::uint8_t> start_image_;  // a new unit's flash, unless it comes erased
    bool slot_empty_ = false;
    std::uint32_t taken_off_ = 0;
    // When the last full-checksum answer went out, while no frame has come since.
    std::optional<Clock::time_point> checksum_answered_;

    // Answers in due order; equal times keep the order they were scheduled in.
    std::multimap<Clock::time_point, Outgoing> pending_;
    Clock::time_point last_due_{};

    std::mt19937 random_;
    std::optional<Clock::time_point> next_noise_;

    // Random faults and delays draw from their own sequence, so that adding them leaves the noise
    // bytes of a seed as they were.
    std::mt19937 chaos_;
    std::optional<FaultRule> random_rule_;

    TargetView view_;
};

}  // namespace fwsim
