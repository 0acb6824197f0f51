#include "serial_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

std::string LinkNote::text(const std::string& wall_clock) const
{
    switch (kind) {
    case Kind::gone:
        return "the device is gone (" + std::string(error == 0 ? "hung up" : std::strerror(error)) + ") at " +
               wall_clock + "; what is sent meanwhile is dropped";
    case Kind::back: {
        char text[160];
        std::snprintf(text, sizeof text, "the device is back at %s after %.1f s; %zu bytes sent meanwhile were dropped",
                      wall_clock.c_str(), static_cast<double>(gone_ns) / 1e9, dropped);
        return text;
    }
    case Kind::takes_nothing:
        return "the device takes no bytes: what it will not take is dropped, as on a line nobody reads";
    case Kind::takes_again: return "the device takes bytes again; " + std::to_string(dropped) + " bytes were dropped";
    case Kind::closes_after_drops: return "the line closes; " + std::to_string(dropped) + " bytes were dropped";
    case Kind::closes_while_gone:
        return "the line closes while the device is gone; " + std::to_string(dropped) + " bytes were dropped";
    }
    return {};
}

SerialLink::SerialLink(bool paced) : paced_(paced)
{
    // Reserved up front so that moving a full queue between these buffers need not allocate while
    // the caller holds its spin lock.
    sender_tx_.reserve(TransmitQueue::kCapacity);
    handed_back_.reserve(TransmitQueue::kCapacity);
    tx_.reserve(TransmitQueue::kCapacity);
}

void SerialLink::line_is(const LineSettings& line)
{
    line_ = line;
}

void SerialLink::modem_lines_are(ModemLines lines)
{
    modem_ = lines;
}

void SerialLink::device_runs(const LineSettings& line, uint32_t bits_per_second)
{
    pacer_.set_line(line, bits_per_second);
}

SerialLink::ByteTaken SerialLink::byte_sent(uint8_t byte, int64_t now)
{
    ByteTaken answer;
    if (lost()) {
        ++dropped_while_lost_;  // as on a line nobody listens to
    } else if (!stopping_ && queue_.push(byte)) {
        // On a paced line the sender writes what it sent when it next pauses, busy line or idle
        // (the tick's request, a request from the foreground loop), so that no byte costs the I/O
        // thread a wake-up. Every sender pauses soon: the program before it waits for its
        // transmitter or idles, a handler as it returns; and while the program does neither, the
        // timer's handler runs on the interrupt thread, which pauses after it.
        switch (transmission_) {
        case Transmission::idle:
            if (paced_) {
                transmission_ = Transmission::idle_owed;
            } else {
                transmission_ = Transmission::gather_due;
                answer.wake_io = true;
            }
            break;
        case Transmission::waits_for_sender: transmission_ = Transmission::waits_for_sender_owed; break;
        default: break;  // the thread comes for it by itself
        }
    }
    answer.more = queue_.room() > 0;
    if (paced_) {
        // The character's time on the line passes whether or not the device is there.
        pacer_.take(now);
        answer.more = answer.more && pacer_.has_room(now);
    }
    if (!answer.more && transmitter_ == Transmitter::free)
        transmitter_ = Transmitter::busy;
    return answer;
}

int64_t SerialLink::transmitter_free_at(int64_t now) const
{
    // At 9600 8E1 a character lasts 1.146 ms and the margin is one character, so after a burst of
    // 16 the transmitter resumes 15 characters from the start. Without a pace this is only the
    // next time to look.
    return paced_ ? pacer_.resume_at() : now + kFullQueueLookNs;
}

bool SerialLink::transmitter_can_take(int64_t now)
{
    if (!can_take(now))
        return false;
    transmitter_ = Transmitter::free;
    return true;
}

bool SerialLink::uart_waits_for_free()
{
    if (transmitter_ == Transmitter::busy)
        transmitter_ = Transmitter::awaited;
    return io_waits_for_sender();
}

bool SerialLink::receiver_free()
{
    const bool wake = rx_waiting_;
    rx_waiting_ = false;
    return wake;
}

SerialLink::SenderBatch SerialLink::sender_pauses()
{
    SenderBatch batch;
    switch (transmission_) {
    case Transmission::idle_owed:
        if (queue_.empty()) {
            transmission_ = Transmission::idle;
        } else if (stopping_) {
            // The line closes: the device is the I/O thread's, which leaves.
            transmission_ = Transmission::taking;
            batch.wake_io = true;
        } else {
            queue_.take_all(sender_tx_);
            in_flight_ = sender_tx_.size();
            transmission_ = Transmission::waits_for_sender;
            batch.bytes = sender_tx_;
        }
        break;
    case Transmission::waits_for_sender_owed:
        // Another sender's batch is under way: what this one queued is the I/O thread's.
        if (queue_.empty()) {
            transmission_ = Transmission::waits_for_sender;
        } else {
            transmission_ = Transmission::sender_writing;
            batch.wake_io = true;
        }
        break;
    default: break;  // nothing owed: the I/O thread comes for what is queued
    }
    return batch;
}

SerialLink::SenderWrote SerialLink::sender_wrote(long result, int error)
{
    SenderWrote answer;
    const size_t written = result > 0 ? std::min(static_cast<size_t>(result), sender_tx_.size()) : 0;
    size_t done_with = written;  // written, or dropped: what is not handed back to the I/O thread
    if (dropped_in_stall_ > 0) {
        if (written > 0) {
            // The I/O thread, woken, carries the note out.
            note({.kind = LinkNote::Kind::takes_again, .dropped = dropped_in_stall_});
            dropped_in_stall_ = 0;
            answer.wake_io = true;
        } else if (result < 0 && error == EAGAIN) {
            // A stalled device: the batch is dropped as every piece it does not take at once, and
            // the I/O thread is not woken to be refused the same bytes again.
            dropped_in_stall_ += sender_tx_.size();
            done_with = sender_tx_.size();
        }
    }
    handed_back_.assign(sender_tx_.begin() + static_cast<std::ptrdiff_t>(done_with), sender_tx_.end());
    in_flight_ = handed_back_.size();
    const bool more = !handed_back_.empty() || !queue_.empty();
    switch (transmission_) {
    case Transmission::waits_for_sender:
    case Transmission::waits_for_sender_owed:
        transmission_ = more ? Transmission::taking : Transmission::idle;
        answer.wake_io = answer.wake_io || more;
        break;
    case Transmission::sender_writing: transmission_ = Transmission::taking; break;
    default: break;
    }
    answer.drained = handed_back_.empty() && queue_.empty() && drain_waiters_ > 0;
    return answer;
}

IoRequest SerialLink::next(int64_t now, bool rx_pending)
{
    switch (device_) {
    case Device::failed: return {.kind = IoRequest::Kind::close_device};
    case Device::look_due: device_ = Device::looking; return {.kind = IoRequest::Kind::open_device};
    case Device::has_input: device_ = Device::open; return {.kind = IoRequest::Kind::read};
    case Device::open:
    case Device::gone:
    case Device::looking: break;
    }

    for (;;) {
        switch (transmission_) {
        case Transmission::waits_for_room: return wait_request(now, rx_pending);
        case Transmission::gather_due:
            transmission_ = Transmission::taking;
            if (!paced_ && !lost()) {
                transmission_ = Transmission::first_look;
                queued_at_first_look_ = queue_.queued();
                return {.kind = IoRequest::Kind::gather, .until = now + kGatherStepNs};
            }
            break;
        case Transmission::first_look:
            transmission_ = Transmission::taking;
            if (queue_.queued() != queued_at_first_look_ && !stopping_) {
                transmission_ = Transmission::gathering;
                return {.kind = IoRequest::Kind::gather, .until = now + kGatherBoundNs - kGatherStepNs};
            }
            break;
        case Transmission::gathering: transmission_ = Transmission::taking; break;
        case Transmission::idle:
        case Transmission::idle_owed:
        case Transmission::waits_for_sender:
        case Transmission::waits_for_sender_owed:
            wait_ended(false);  // it asks only after its wait, which it reports first
            break;
        case Transmission::taking:
        case Transmission::writing:
        case Transmission::sender_writing:
            if (stopping_) {
                if (lost())
                    dropped_while_lost_ += tx_.size() - tx_off_;
                in_flight_ = 0;
                return {.kind = IoRequest::Kind::stop};
            }
            if (transmission_ == Transmission::taking)
                take(now);
            if ((transmitter_ == Transmitter::awaited || (transmitter_ == Transmitter::busy && !paced_)) &&
                can_take(now)) {
                transmitter_ = Transmitter::free;
                effects_.transmitter_free = true;
            }
            if (tx_.empty() && drain_waiters_ > 0)
                effects_.drained = true;
            if (transmission_ != Transmission::writing)
                return wait_request(now, rx_pending);
            if (!lost())
                return {.kind = IoRequest::Kind::write, .bytes = std::span(tx_).subspan(tx_off_)};
            // Nothing is received while the device is gone: no bytes wait for the UART.
            dropped_while_lost_ += tx_.size() - tx_off_;
            tx_off_ = tx_.size();
            in_flight_ = 0;
            transmission_ = Transmission::taking;
            break;
        }
    }
}

void SerialLink::take(int64_t now)
{
    tx_off_ = 0;
    if (!handed_back_.empty()) {
        tx_.clear();
        tx_.swap(handed_back_);
        in_flight_ = tx_.size();
    } else {
        in_flight_ = queue_.take_all(tx_);
    }
    chunk_start_ = now;
    if (!tx_written())
        transmission_ = Transmission::writing;
}

void SerialLink::wait_ended(bool gather_what_came)
{
    switch (transmission_) {
    case Transmission::idle:
    case Transmission::idle_owed:
        transmission_ = gather_what_came && !queue_.empty() ? Transmission::gather_due : Transmission::taking;
        break;
    case Transmission::waits_for_sender:
    case Transmission::waits_for_sender_owed: transmission_ = Transmission::sender_writing; break;
    case Transmission::waits_for_room: transmission_ = Transmission::writing; break;
    default: break;  // woken by a byte, or by the sender's hand-back: it knows what to do
    }
}

IoRequest SerialLink::wait_request(int64_t now, bool rx_pending)
{
    switch (transmission_) {
    case Transmission::taking:
        if (queue_.empty() && handed_back_.empty())
            transmission_ = Transmission::idle;
        break;
    case Transmission::sender_writing: transmission_ = Transmission::waits_for_sender; break;
    default: break;
    }
    rx_waiting_ = rx_pending;

    IoRequest wait{.kind = IoRequest::Kind::wait};
    const auto wake_by = [&wait](int64_t t) { wait.until = wait.until < 0 ? t : std::min(wait.until, t); };
    const bool waits_for_room = transmission_ == Transmission::waits_for_room;
    if (waits_for_room && !lost())
        wake_by(now + kStallLookNs);
    // No look for bytes a sender owes: it writes them when it pauses, which every sender does soon
    // (a look while the line is busy would find the batch the sender is about to write, and take
    // it, wake-up after wake-up).
    // A gone device takes bytes at the line's pace, as a line nobody listens to does: a
    // transmit-empty interrupt that waits is served at the pace, not at the next look for the
    // device.
    if (transmitter_ == Transmitter::awaited && paced_)
        wake_by(pacer_.resume_at());
    if (lost())
        wake_by(next_reopen_);
    // The device is asked for input only when the UART has taken every received byte (a hung-up
    // device would otherwise report itself again and again).
    wait.poll_in = !lost() && !rx_pending;
    wait.poll_out = !lost() && waits_for_room;
    return wait;
}

void SerialLink::wrote(int64_t now, long result, int error)
{
    if (result > 0) {
        if (dropped_in_stall_ > 0) {
            note({.kind = LinkNote::Kind::takes_again, .dropped = dropped_in_stall_});
            dropped_in_stall_ = 0;
        }
        tx_off_ = std::min(tx_.size(), tx_off_ + static_cast<size_t>(result));
        chunk_start_ = now;
        in_flight_ = tx_.size() - tx_off_;
        // The device took part: it is offered the rest at once.
        transmission_ = tx_written() ? Transmission::gather_due : Transmission::writing;
        return;
    }
    if (result < 0 && error == EINTR)
        return;
    if (result < 0 && error == EAGAIN) {
        // Stalled: a device that has taken nothing of this piece for kStallNs, and every later
        // piece it does not take at once, until it takes bytes again.
        if (dropped_in_stall_ > 0 || now - chunk_start_ >= kStallNs) {
            if (dropped_in_stall_ == 0)
                note({.kind = LinkNote::Kind::takes_nothing});
            dropped_in_stall_ += tx_.size() - tx_off_;
            tx_off_ = tx_.size();
            in_flight_ = 0;
            transmission_ = Transmission::gather_due;
            return;
        }
        transmission_ = Transmission::waits_for_room;
        return;
    }
    // EIO and the like: the device is gone.
    device_ = Device::failed;
    lost_error_ = error;
}

void SerialLink::device_read(long result, int error)
{
    if (result == 0 || (result < 0 && error != EAGAIN && error != EINTR)) {
        device_ = Device::failed;
        lost_error_ = result == 0 ? 0 : error;
    }
}

void SerialLink::wait_called_off()
{
    rx_waiting_ = false;
    wait_ended(false);
}

void SerialLink::woke(int64_t now, bool device_ready, bool rx_pending)
{
    rx_waiting_ = false;
    wait_ended(true);
    if (lost()) {
        if (now >= next_reopen_) {
            next_reopen_ = now + kReopenEveryNs;
            device_ = Device::look_due;
        }
        return;
    }
    if (device_ready && !rx_pending)
        device_ = Device::has_input;
}

void SerialLink::device_closed(int64_t now)
{
    device_ = Device::gone;
    // A batch the sender is writing right now comes back to this thread, which counts what the
    // device did not take of it.
    dropped_while_lost_ = queue_.clear() + (sender_has_batch() ? 0 : in_flight_);
    in_flight_ = 0;
    tx_off_ = tx_.size();
    handed_back_.clear();
    if (transmission_ == Transmission::writing || transmission_ == Transmission::waits_for_room)
        transmission_ = Transmission::taking;
    // An unpaced transmitter waits for room in the queue, which nothing takes from now on.
    if (transmitter_ != Transmitter::free && !paced_) {
        transmitter_ = Transmitter::free;
        effects_.transmitter_free = true;
    }
    if (drain_waiters_ > 0)
        effects_.drained = true;
    note({.kind = LinkNote::Kind::gone, .error = lost_error_});
    lost_since_ = now;
    next_reopen_ = now + kReopenEveryNs;
}

void SerialLink::device_open_failed()
{
    // The next look was booked when this one was asked for.
    device_ = Device::gone;
}

LinkSettings SerialLink::device_opened()
{
    // lost_ stays set until device_settled(), so bytes sent while the settings are being restored
    // are still dropped and counted.
    return {line_, modem_};
}

void SerialLink::device_settled(int64_t now)
{
    device_ = Device::open;
    note({.kind = LinkNote::Kind::back, .dropped = dropped_while_lost_, .gone_ns = now - lost_since_});
    dropped_while_lost_ = 0;
}

LinkEffects SerialLink::take_effects()
{
    LinkEffects taken = effects_;
    effects_ = LinkEffects{};
    return taken;
}

void SerialLink::note(const LinkNote& n)
{
    if (effects_.note_count < effects_.notes.size())
        effects_.notes[effects_.note_count++] = n;
}

void SerialLink::drain_begins()
{
    ++drain_waiters_;
}

bool SerialLink::drained() const
{
    return (queue_.empty() && in_flight_ == 0) || lost();
}

void SerialLink::drain_ends()
{
    --drain_waiters_;
    // Set whether or not the drain finished in time: from now on byte_sent() queues nothing and
    // next() can end the thread, which close() wakes to see this.
    stopping_ = true;
}

void SerialLink::line_closes(bool device_open)
{
    if (dropped_in_stall_ > 0)
        note({.kind = LinkNote::Kind::closes_after_drops, .dropped = dropped_in_stall_});
    dropped_in_stall_ = 0;
    if (!device_open)
        note({.kind = LinkNote::Kind::closes_while_gone, .dropped = dropped_while_lost_});
}

int64_t SerialLink::output_drain_until(int64_t now, size_t pending) const
{
    // Twice the time the pending characters need plus 20 ms, capped: 10 characters at 9600 8E1
    // take 11.46 ms, which gives 42.9 ms if kDrainBoundNs is larger.
    return now +
           std::min<int64_t>(kDrainBoundNs, static_cast<int64_t>(pending) * output_drain_look_ns() * 2 + 20'000'000);
}

int64_t SerialLink::output_drain_look_ns() const
{
    // The floor of 1 us keeps the wait loop in close() from sleeping for zero time when no line
    // speed has been set.
    return std::max<int64_t>(pacer_.character_ns(), 1000);
}
