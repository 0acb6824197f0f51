#include "sim/serve.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace fwsim {

namespace {

// Lets bytes through no faster than one character time each. While bytes wait (the last take
// had as many as the pace allowed), the characters that came in while the loop slept, which it
// does for a millisecond or more, are due at once, up to kBacklogLimit of them. Once the line
// has gone quiet nothing is saved beyond one character, so a burst after a pause still goes at
// the line rate. (Saving one character only, a busy line lost the rest of a sleep at every
// wake-up and carried about a byte a millisecond whatever its rate.)
class Pacer {
public:
    static constexpr Clock::duration kBacklogLimit = std::chrono::milliseconds(20);

    Pacer(bool on, Clock::duration per_char) : on_(on), per_char_(per_char) {}

    std::size_t allowed(Clock::time_point now)
    {
        if (!on_)
            return std::numeric_limits<std::size_t>::max();
        const Clock::duration saved = backlog_ ? std::max(per_char_, kBacklogLimit) : per_char_;
        if (slot_ < now - saved)
            slot_ = now - saved;
        return static_cast<std::size_t>((now - slot_) / per_char_);
    }
    // `more_waiting`: bytes are left for the next take.
    void used(std::size_t n, bool more_waiting)
    {
        if (!on_)
            return;
        slot_ += per_char_ * static_cast<long>(n);
        backlog_ = more_waiting;
    }
    Clock::time_point next_slot() const { return slot_ + per_char_; }

private:
    bool on_;
    Clock::duration per_char_;
    Clock::time_point slot_{};
    bool backlog_ = false;
};

// Answers wait here for the line; a peer that reads nothing cannot make this grow without end.
constexpr std::size_t kTransmitLimit = std::size_t{1} << 20;

void drain(int fd)
{
    char sink[64];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace

ServeEnd serve(Line& line, Target& target, const LineSettings& settings, FrameLog& log, StatusLine& status,
               const ServeControl& control)
{
    const auto per_char = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(1'000'000'000LL * settings.bits_per_char() / settings.rate));
    Pacer rx_pacer(settings.pace, per_char);
    Pacer tx_pacer(settings.pace, per_char);
    std::vector<std::uint8_t> transmit;
    std::size_t transmit_head = 0;
    std::uint8_t buffer[4096];

    while (!control.stop->load()) {
        Clock::time_point now = Clock::now();
        if (control.power_cycle->exchange(false))
            target.power_cycle(now);
        if (control.save_flash && control.save_flash->exchange(false) && control.on_save)
            control.on_save();
        target.advance(now);
        for (Outgoing& out : target.take_due(now)) {
            log.sent(out);
            const std::size_t room = kTransmitLimit - std::min(kTransmitLimit, transmit.size() - transmit_head);
            transmit.insert(transmit.end(), out.bytes.begin(),
                            out.bytes.begin() + static_cast<long>(std::min(room, out.bytes.size())));
        }

        if (transmit_head < transmit.size()) {
            const std::size_t n = std::min(transmit.size() - transmit_head, tx_pacer.allowed(now));
            if (n > 0) {
                const long written = line.write(transmit.data() + transmit_head, n);
                if (written < 0)
                    return ServeEnd::line_gone;
                transmit_head += static_cast<std::size_t>(written);
                tx_pacer.used(static_cast<std::size_t>(written), transmit_head < transmit.size());
                if (transmit_head == transmit.size()) {
                    transmit.clear();
                    transmit_head = 0;
                }
            }
        }
        if (auto swap = target.swap_due(); swap && *swap <= now && control.on_swap)
            control.on_swap();
        status.show(target.view(), now);

        // Wait for the line, a signal, or the next moment something is due.
        std::optional<Clock::time_point> deadline = target.next_deadline();
        auto consider = [&deadline](Clock::time_point t) {
            if (!deadline || t < *deadline)
                deadline = t;
        };
        short events = 0;
        if (rx_pacer.allowed(now) > 0)
            events |= POLLIN;
        else
            consider(rx_pacer.next_slot());
        if (transmit_head < transmit.size()) {
            if (tx_pacer.allowed(now) > 0)
                events |= POLLOUT;
            else
                consider(tx_pacer.next_slot());
        }
        consider(now + std::chrono::milliseconds(200));  // keeps the status line current
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        pollfd fds[2] = {{line.fd(), events, 0}, {control.wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 200)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ServeEnd::line_gone;
        }
        if (fds[1].revents)
            drain(control.wake_fd);
        if (fds[0].revents & POLLNVAL)
            return ServeEnd::line_gone;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            now = Clock::now();
            const std::size_t n = std::min(sizeof buffer, rx_pacer.allowed(now));
            if (n == 0)
                continue;
            const long got = line.read(buffer, n);
            if (got < 0)
                return ServeEnd::line_gone;
            if (got == 0 && !(fds[0].revents & POLLIN)) {
                // A hang-up with nothing to read: do not spin on it.
                ::usleep(10'000);
                continue;
            }
            // A read that took all it was allowed may have left more behind.
            rx_pacer.used(static_cast<std::size_t>(got), static_cast<std::size_t>(got) == n);
            target.receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)), now);
        }
    }
    return ServeEnd::stopped;
}

}  // namespace fwsim
