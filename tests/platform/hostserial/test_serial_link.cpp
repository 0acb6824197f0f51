// The host serial binding's decisions on times and device answers given step by step, as its I/O
// thread and its sender would give them: gathering on an unpaced line, the pace and the sender's
// own batches on a paced one, a device that takes no bytes, a device that fails or hangs up and
// comes back, and the line's close. Each step says what the link asks for and notes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "serial_link.h"

namespace {

using Answers = std::vector<std::string>;

// What a note says at this wall-clock time.
constexpr const char* kWallClock = "12:00:00";

// The stop bits stay at the LineSettings default, which describe() gives as one: k12800 is
// expected as "12800 8N1" when a device is opened again.
LineSettings line(uint32_t divisor, int data_bits, char parity)
{
    LineSettings s;
    s.divisor = divisor;
    s.data_bits = data_bits;
    s.parity = parity;
    return s;
}

// 12800 bit/s 8N1: a character is 0.78125 ms, so the pace falls on round times.
const LineSettings k12800 = line(9, 8, 'N');
// Set only while the device is gone, in the EIO case. The reopened device must be given this line
// and not k12800, which shows that the link keeps the latest settings.
const LineSettings k9600e = line(12, 8, 'E');

// Rounded, not truncated: a product such as 100.03 * 1e6 can land a hair under the whole number,
// and the times are compared exactly, as text.
int64_t nanoseconds(double ms)
{
    return std::llround(ms * 1e6);
}

// A time as the answers give it: milliseconds, without trailing zeros.
std::string milliseconds(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e6);
    std::string s = text;
    // The format always prints a point, so the erasing stops there at the latest: 100.000000
    // becomes "100." and then "100", and keeps the zeros of its whole part. For 0 it leaves "0".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// The type of the argument picks the unit: int64_t is nanoseconds, double is milliseconds. Going
// through nanoseconds makes an expected sum such as ms + 0.02 round the same way as the time the
// link gives back.
std::string milliseconds(double ms)
{
    return milliseconds(nanoseconds(ms));
}

// One call into the link together with the answers it must give. The builders below fill only the
// fields their kind reads and leave the rest at their defaults. They name the members in the order
// of declaration, as designated initializers must, so moving a member here breaks them.
struct Step {
    enum Kind {
        // The program.
        set_line,        // the line set with the device open: it runs it as asked
        // The link learns the new settings but no rate from a device. They come back as an answer
        // later, at the opened step.
        set_line_gone,   // ... with the device gone: only kept
        set_modem,       // the modem lines set
        send,            // `count` bytes sent: the last one's answer, and whether any woke the I/O thread
        // Asked on both sides of the moment the transmitter frees: at 12.4 ms it cannot take a
        // byte, at 12.5 ms it can.
        can_take,        // a busy transmitter asked whether it can take a byte
        // On the paced line of 0.78125 ms a character, 17 characters taken at 0 keep the line busy
        // until 13.28125 ms. Less the one character of margin, that makes 12.5. An unpaced
        // transmitter with a full queue has no such time, and is told to ask again 1 ms later.
        free_at,         // ... when it can
        // The I/O thread has to be woken for this, since its wait so far has no end. Its next wait
        // then ends when the transmitter is free, at 12.5 ms in the FIFO case. While the device is
        // gone the same question wakes nobody, as the thread was not waiting then.
        waits_for_free,  // the UART's transmit-empty interrupt waits
        // Given twice in a row in the received bytes case: the first wakes the thread, the second
        // gives no answer because the wake-up is already on its way.
        receiver_free,   // the UART has taken its received byte
        // On a paced line this hands the sender what it queued, to write itself. It gives nothing
        // when the queue is empty or when the I/O thread has a write of its own under way, which
        // keeps the bytes in order.
        pauses,          // the sender pauses
        sender_wrote,    // the sender's write of its batch gave `count`, errno `error`
        // The I/O thread.
        next,         // asks what to do next
        // A short result leaves the rest to be offered at once: of 10 bytes 4 are taken, and the
        // next request is "write 6". EINTR repeats the same request, EAGAIN leads to a wait for
        // room, and EIO or ENXIO to the closing of the device.
        wrote,        // write() gave `result`, errno `error`
        // A result of 0 is a hang-up and -1 with ENXIO a lost device, and both lead to "close
        // device". With EAGAIN there was simply nothing to read, and the thread goes back to
        // waiting.
        read,         // read() gave `result`, errno `error`
        woke,         // the wait ended; `ready`: the device has bytes or has hung up
        called_off,   // the UART took its byte before the thread waited for it
        // The looks for the device are timed from here: closed at 0.03 ms, it is first looked for
        // at 100.03.
        closed,       // the device is closed
        // The next look comes 100 ms after the one that failed, not after the next question: the
        // look at 100.03 failed, and the thread asking at 100.04 is told to wait until 200.03.
        open_failed,  // the device is not there
        opened,       // the device is open again: the settings it is given
        // Only now does the loss end, and the time away and the bytes dropped are counted up to
        // here. In the EIO case that is 300.03 - 0.03 ms, noted as 0.3 s, and 3 + 2 + 16 + 1 = 22
        // bytes. The byte sent between opened and settled is among them, the two sent afterwards
        // are not.
        settled,      // ... and it has them
        // The close.
        drain_begins,
        // A batch handed out for writing still counts as owed: the answer stays "not drained"
        // after "write 3" and turns only once wrote() reports the 3 bytes. Dropped bytes are owed
        // no longer, so a stalled or lost device ends the drain too.
        drained,
        // From here on the I/O thread's next request is "stop", even when bytes are still queued
        // because the close gave up waiting.
        drain_ends,
        line_closes,   // `ready`: the device is open
        output_drain,  // the device holds `count` bytes to send
    } kind;
    // For kinds whose link call takes no time, such as pauses, opened or receiver_free, this only
    // labels the step in a failure message. Builders without a time leave it at 0.
    double at_ms = 0;
    // Signed, because a failed write or read is given as -1, as the system calls do.
    long count = 0;  // send, sender_wrote, output_drain; wrote and read: the result
    int error = 0;
    bool ready = false;
    // While this is set the link must not ask for input: it answers "wait" where it would
    // otherwise say "wait in", even if the device is ready.
    bool rx_pending = false;  // next, woke: received bytes wait for the UART
    LineSettings settings{};  // set_line
    ModemLines modem{};       // set_modem
    // Compared whole and in order. Left empty, it demands that the step answers nothing, so an
    // unexpected wake-up or note fails the test as well.
    Answers answers{};
};

Step at(double ms, Step::Kind kind, Answers answers = {})
{
    return {.kind = kind, .at_ms = ms, .answers = std::move(answers)};
}
Step send(double ms, long count, Answers answers)
{
    return {.kind = Step::send, .at_ms = ms, .count = count, .answers = std::move(answers)};
}
Step wrote(double ms, long result, int error = 0, Answers answers = {})
{
    return {.kind = Step::wrote, .at_ms = ms, .count = result, .error = error, .answers = std::move(answers)};
}
Step read(long result, int error = 0)
{
    return {.kind = Step::read, .count = result, .error = error};
}
Step woke(double ms, bool device_ready = false, bool rx_pending = false)
{
    return {.kind = Step::woke, .at_ms = ms, .ready = device_ready, .rx_pending = rx_pending};
}
Step next(double ms, Answers answers, bool rx_pending = false)
{
    return {.kind = Step::next, .at_ms = ms, .rx_pending = rx_pending, .answers = std::move(answers)};
}
Step sender_wrote(long count, Answers answers = {})
{
    return {.kind = Step::sender_wrote, .count = count, .answers = std::move(answers)};
}
// A write that took nothing, as -1 and errno. EAGAIN hands the batch to the I/O thread at first,
// but once the device counts as stalled the batch is dropped without a wake-up.
Step sender_refused(int error, Answers answers = {})
{
    return {.kind = Step::sender_wrote, .count = -1, .error = error, .answers = std::move(answers)};
}
// The kind can be changed to set_line_gone, which carries the same settings but reports no running
// rate.
Step set_line(const LineSettings& settings, Step::Kind kind = Step::set_line)
{
    return {.kind = kind, .settings = settings};
}
Step set_modem(ModemLines lines)
{
    return {.kind = Step::set_modem, .modem = lines};
}
Step line_closes(bool device_open, Answers answers)
{
    return {.kind = Step::line_closes, .ready = device_open, .answers = std::move(answers)};
}
Step output_drain(double ms, long pending, Answers answers)
{
    return {.kind = Step::output_drain, .at_ms = ms, .count = pending, .answers = std::move(answers)};
}

// Joins ready-made sequences and lists written in place into one run. The parts share one link and
// its clock, so each must start from the state the part before it left.
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An idle I/O thread woken by the first of `count` bytes sent at `ms` on an unpaced line; after
// its short look nothing more came, and it writes them.
std::vector<Step> lone_frame_written(double ms, long count)
{
    // The count must stay below what fills the queue, or the first answer would be "busy". With 3
    // bytes at 1 ms the look lasts until 1.02, the write follows, and a second look until 1.04
    // comes before the plain wait. Had more bytes come during the first look, the gathering would
    // run on to 0.2 ms after the first byte, as in the stream that starts at 2 and is written at
    // 2.2.
    return {send(ms, count, {"more", "wake io"}),
            woke(ms),
            next(ms, {"gather until " + milliseconds(ms + 0.02)}),
            next(ms + 0.02, {"write " + std::to_string(count)}),
            wrote(ms + 0.02, count),
            next(ms + 0.02, {"gather until " + milliseconds(ms + 0.04)}),
            next(ms + 0.04, {"wait in"})};
}

// The same on a paced line, idle before: the bytes do not wake the I/O thread (their sender
// writes them when it pauses); the thread, woken for something else, writes them without
// gathering, and after the write it waits for the device alone.
std::vector<Step> paced_frame_written(double ms, long count)
{
    // Holds for a few bytes on an idle line only: at 12800 bit/s the 17th character in a row would
    // be answered with "busy".
    const std::string bytes = std::to_string(count);
    return {send(ms, count, {"more"}), woke(ms), next(ms, {"write " + bytes}), wrote(ms, count), next(ms, {"wait in"})};
}

std::string described(const IoRequest& r)
{
    // A wait is the one kind with several parts, so it leaves the switch and is put together
    // below. Only the size of a write is shown, not its bytes.
    switch (r.kind) {
    case IoRequest::Kind::write: return "write " + std::to_string(r.bytes.size());
    case IoRequest::Kind::read: return "read";
    case IoRequest::Kind::gather: return "gather until " + milliseconds(r.until);
    case IoRequest::Kind::close_device: return "close device";
    case IoRequest::Kind::open_device: return "open device";
    case IoRequest::Kind::stop: return "stop";
    case IoRequest::Kind::wait: break;
    }
    std::string text = "wait";
    if (r.poll_in)
        text += " in";
    if (r.poll_out)
        text += " out";
    // A negative time stands for no limit: the thread then sleeps until the device or a wake-up
    // ends the wait.
    if (r.until >= 0)
        text += " until " + milliseconds(r.until);
    return text;
}

// Both the expected and the actual text of the EIO case come from here, so the wording can change
// without touching the table.
std::string modem_text(ModemLines m)
{
    return std::string("modem DTR=") + (m.dtr ? "1" : "0") + " RTS=" + (m.rts ? "1" : "0");
}

// What the link answers to one step, and the effects it leaves, as text.
Answers take_step(SerialLink& link, const Step& s)
{
    // Times come from the step alone and no real clock is read, so hours or microseconds of line
    // time cost nothing and the answers are the same on each run.
    const int64_t now = nanoseconds(s.at_ms);
    Answers out;
    switch (s.kind) {
    case Step::set_line:
        // The settings first, then the rate the device really runs, here the one asked. The pace
        // is worked out for that rate.
        link.line_is(s.settings);
        link.device_runs(s.settings, s.settings.bits_per_second());
        break;
    case Step::set_line_gone: link.line_is(s.settings); break;
    case Step::set_modem: link.modem_lines_are(s.modem); break;
    case Step::send: {
        // All the bytes of a step arrive at the same instant. The wake-up is collected over the
        // whole run because it may belong to the first byte, while only the last byte's answer
        // tells whether there is room for more. The count must be at least 1 for that answer to
        // exist.
        bool woke_io = false;
        SerialLink::ByteTaken last;
        for (long i = 0; i < s.count; ++i) {
            last = link.byte_sent(static_cast<uint8_t>(i), now);
            woke_io = woke_io || last.wake_io;
        }
        out.push_back(last.more ? "more" : "busy");
        if (woke_io)
            out.push_back("wake io");
        break;
    }
    case Step::can_take: out.push_back(link.transmitter_can_take(now) ? "can take" : "cannot take"); break;
    case Step::free_at: out.push_back("free at " + milliseconds(link.transmitter_free_at(now))); break;
    case Step::waits_for_free:
        if (link.uart_waits_for_free())
            out.push_back("wake io");
        break;
    case Step::receiver_free:
        if (link.receiver_free())
            out.push_back("wake io");
        break;
    case Step::pauses: {
        // Bytes and a wake-up are separate answers. After a close that gave up, the queue is not
        // the sender's any more: the batch is empty and the wake-up alone is expected, so that the
        // I/O thread can leave.
        const SerialLink::SenderBatch batch = link.sender_pauses();
        if (!batch.bytes.empty())
            out.push_back("sender writes " + std::to_string(batch.bytes.size()));
        if (batch.wake_io)
            out.push_back("wake io");
        break;
    }
    case Step::sender_wrote: {
        // A partial result hands the rest back: of 3 bytes 1 is taken, the thread is woken and
        // told to "write 2". If the device went meanwhile, the 2 left over join the dropped ones,
        // and with 2 sent later the note says 4.
        const SerialLink::SenderWrote answer = link.sender_wrote(s.count, s.error);
        if (answer.wake_io)
            out.push_back("wake io");
        if (answer.drained)
            out.push_back("tell close");
        break;
    }
    case Step::next: out.push_back(described(link.next(now, s.rx_pending))); break;
    case Step::wrote: link.wrote(now, s.count, s.error); break;
    case Step::read: link.device_read(s.count, s.error); break;
    case Step::woke: link.woke(now, s.ready, s.rx_pending); break;
    case Step::called_off: link.wait_called_off(); break;
    case Step::closed: link.device_closed(now); break;
    case Step::open_failed: link.device_open_failed(); break;
    case Step::opened: {
        // Only what the program has set is given to the device. The hang-up case set neither line
        // nor modem lines and expects no answer here.
        const LinkSettings settings = link.device_opened();
        if (settings.line)
            out.push_back("line " + settings.line->describe());
        if (settings.modem)
            out.push_back(modem_text(*settings.modem));
        break;
    }
    case Step::settled: link.device_settled(now); break;
    case Step::drain_begins: link.drain_begins(); break;
    case Step::drained: out.push_back(link.drained() ? "drained" : "not drained"); break;
    case Step::drain_ends: link.drain_ends(); break;
    case Step::line_closes: link.line_closes(s.ready); break;
    case Step::output_drain:
        // At 0.78125 ms a character, 100 bytes take 78.125 ms. The expected 186.25 is the 10 of
        // the question plus twice that time plus 20 ms. For 5000 bytes the same sum would pass 2
        // s, so the bound holds and gives 2010.
        out.push_back("drain until " + milliseconds(link.output_drain_until(now, static_cast<size_t>(s.count))) +
                      ", looking every " + milliseconds(link.output_drain_look_ns()));
        break;
    }
    // Taken after each step, so that an effect is matched with the step that caused it. The text
    // order is fixed here: transmitter, close, notes. The ENXIO case with a full queue expects all
    // three from its closed step.
    const LinkEffects effects = link.take_effects();
    if (effects.transmitter_free)
        out.push_back("free transmitter");
    // The same words as for the sender's own write above: whichever side gets the last byte out,
    // the waiting close has to be told.
    if (effects.drained)
        out.push_back("tell close");
    for (size_t i = 0; i < effects.note_count; ++i)
        out.push_back("note: " + effects.notes[i].text(kWallClock));
    return out;
}

std::string joined(const Answers& answers)
{
    std::string text;
    for (const std::string& a : answers)
        text += "[" + a + "] ";
    return text;
}

// The paced flag goes to the link's constructor, so a case runs wholly in one mode. The steps are
// not independent: each builds on the state left by those before it.
struct Case {
    const char* name;
    bool paced;
    std::vector<Step> steps;
};

TEST(SerialLink, DecisionsStepByStep)
{
    const std::string gone_io =
        "note: the device is gone (Input/output error) at 12:00:00; what is sent meanwhile is dropped";
    // Expected 2 s after the device last took a byte, not after the first refusal: in the unpaced
    // case one byte goes at 1000 ms, a refusal at 2999.9 is still waited out, and the one at 3000
    // drops the 2 bytes left. With 4 more refused later, the note on recovery says 6.
    const std::string takes_nothing =
        "note: the device takes no bytes: what it will not take is dropped, as on a line nobody reads";
    // Times are in milliseconds and often equal in neighbouring steps, where only the order
    // counts. A step put between "write" and its wrote plays the other thread acting while the
    // write is under way, such as the 2 bytes sent at 0.025 in the EIO case. The totals in the
    // notes are sums over the case: 131082 is two full queues of 65536 and the 10 bytes sent after
    // the loss.
    const Case cases[] = {
        {"unpaced: a lone frame goes after one short look, a stream is gathered for the rest of the bound, and a "
         "device that takes part is offered the rest at once",
         false,
         steps({{next(0, {"wait in"})},
                lone_frame_written(1, 3),
                {send(2, 1, {"more", "wake io"}), woke(2), next(2, {"gather until 2.02"}), send(2.01, 5, {"more"}),
                 next(2.02, {"gather until 2.2"}), send(2.1, 4, {"more"}), next(2.2, {"write 10"}), wrote(2.2, 4),
                 next(2.2, {"write 6"}), wrote(2.2, -1, EINTR), next(2.2, {"write 6"}), wrote(2.3, 6),
                 next(2.3, {"gather until 2.32"}), next(2.32, {"wait in"})}})},
        {"unpaced: a full queue makes the transmitter busy until the I/O thread takes it",
         false,
         {next(0, {"wait in"}), send(0, TransmitQueue::kCapacity, {"busy", "wake io"}),
          at(0, Step::can_take, {"cannot take"}), at(0, Step::free_at, {"free at 1"}), woke(0.5),
          next(0.5, {"gather until 0.52"}), next(0.52, {"write 65536", "free transmitter"}),
          at(0.52, Step::can_take, {"can take"})}},
        {"paced: no byte wakes the I/O thread, on an idle line or a busy one, and the thread does not look for it: "
         "the sender writes it when it pauses",
         true,
         steps({{set_line(k12800), next(0, {"wait in"})},
                paced_frame_written(0, 1),
                {send(0.1, 1, {"more"}), at(0.1, Step::pauses, {"sender writes 1"}), sender_wrote(1),
                 at(0.1, Step::pauses), send(0.2, 1, {"more"}), at(20, Step::pauses, {"sender writes 1"}),
                 sender_wrote(1), send(30, 1, {"more"}), at(30, Step::pauses, {"sender writes 1"}), sender_wrote(1)}})},
        {"paced: the transmitter runs a FIFO and the margin (here one character) ahead and is busy until the margin "
         "is left, then takes a FIFO's worth; a waiting transmit-empty interrupt is served then",
         true,
         {set_line(k12800), next(0, {"wait in"}), send(0, 16, {"more"}), send(0, 1, {"busy"}),
          at(0, Step::free_at, {"free at 12.5"}), at(12.4, Step::can_take, {"cannot take"}),
          at(0, Step::waits_for_free, {"wake io"}), woke(0), next(0, {"write 17"}), wrote(0, 17),
          next(0, {"wait in until 12.5"}), woke(12.5),
          next(12.5, {"wait in", "free transmitter"}), at(12.5, Step::can_take, {"can take"}),
          send(12.5, 15, {"more"}), send(12.5, 1, {"busy"})}},
        {"paced: what the device does not take of the sender's batch is handed back to the I/O thread", true,
         steps({{set_line(k12800), next(0, {"wait in"})},
                paced_frame_written(0, 1),
                {send(0.1, 3, {"more"}), at(0.1, Step::pauses, {"sender writes 3"}), sender_wrote(1, {"wake io"}),
                 woke(0.2), next(0.2, {"write 2"}), send(0.25, 1, {"more"}), at(0.25, Step::pauses), wrote(0.3, 2),
                 next(0.3, {"write 1"}), wrote(0.3, 1), next(0.3, {"wait in"})}})},
        {"paced: bytes owed when the line closes are not the sender's to write: the I/O thread leaves",
         true,
         {set_line(k12800), next(0, {"wait in"}), send(0.1, 2, {"more"}), at(0.1, Step::drain_begins),
          at(0.1, Step::drained, {"not drained"}), at(2100, Step::drain_ends), at(2100, Step::pauses, {"wake io"}),
          woke(2100), next(2100, {"stop"})}},
        {"received bytes the UART has not taken: the device is not asked for more, nor read, and the UART taking one "
         "wakes the thread",
         false,
         {next(0, {"wait in"}), woke(1, true), next(1, {"read"}), read(5), next(1, {"wait"}, true),
          at(1, Step::receiver_free, {"wake io"}), at(1, Step::receiver_free), woke(1.1, true, true),
          next(1.1, {"wait"}, true), at(1.1, Step::called_off), next(1.2, {"wait in"}), woke(1.3, true),
          next(1.3, {"read"}), read(-1, EAGAIN), next(1.3, {"wait in"})}},
        {"a device that takes no bytes for 2 s: what it will not take is dropped until it takes bytes again; one "
         "that takes a byte now and then is not stalled",
         false,
         steps({{next(0, {"wait in"}),
                 send(0, 3, {"more", "wake io"}),
                 woke(0),
                 next(0, {"gather until 0.02"}),
                 next(0.02, {"write 3"}),
                 wrote(0.03, -1, EAGAIN),
                 next(0.03, {"wait in out until 100.03"}),
                 woke(100.03),
                 next(100.03, {"write 3"}),
                 wrote(1000, 1),
                 next(1000, {"write 2"}),
                 wrote(1000, -1, EAGAIN),
                 next(1000, {"wait in out until 1100"}),
                 woke(2999.9),
                 next(2999.9, {"write 2"}),
                 wrote(2999.9, -1, EAGAIN),
                 next(2999.9, {"wait in out until 3099.9"}),
                 woke(3000),
                 next(3000, {"write 2"}),
                 wrote(3000, -1, EAGAIN, {takes_nothing}),
                 next(3000, {"gather until 3000.02"}),
                 next(3000.02, {"wait in"})},
                // Every piece it does not take at once is dropped now, without waiting.
                {send(3100, 4, {"more", "wake io"}), woke(3100), next(3100, {"gather until 3100.02"}),
                 next(3100.02, {"write 4"}), wrote(3100.02, -1, EAGAIN), next(3100.02, {"gather until 3100.04"}),
                 next(3100.04, {"wait in"})},
                {send(3200, 2, {"more", "wake io"}), woke(3200), next(3200, {"gather until 3200.02"}),
                 next(3200.02, {"write 2"}),
                 wrote(3200.02, 2, 0, {"note: the device takes bytes again; 6 bytes were dropped"}),
                 next(3200.02, {"gather until 3200.04"}), next(3200.04, {"wait in"})}})},
        {"paced: a device that takes no bytes: the I/O thread tries the sender's batch for 2 s; then a batch the "
         "device refuses is dropped by the sender without waking it, and the first it takes says so",
         true,
         {set_line(k12800), next(0, {"wait in"}), send(0, 3, {"more"}), at(0, Step::pauses, {"sender writes 3"}),
          sender_refused(EAGAIN, {"wake io"}), woke(0), next(0, {"write 3"}), wrote(0, -1, EAGAIN),
          next(0, {"wait in out until 100"}), woke(2000), next(2000, {"write 3"}),
          wrote(2000, -1, EAGAIN, {takes_nothing}), next(2000, {"wait in"}), send(2100, 4, {"more"}),
          at(2100, Step::pauses, {"sender writes 4"}), sender_refused(EAGAIN), send(2200, 2, {"more"}),
          at(2200, Step::pauses, {"sender writes 2"}),
          sender_wrote(2, {"wake io", "note: the device takes bytes again; 7 bytes were dropped"}), woke(2200),
          next(2200, {"wait in"})}},
        {"a line that closes while the device takes no bytes says how many were dropped",
         false,
         {next(0, {"wait in"}), send(0, 7, {"more", "wake io"}), woke(0), next(0, {"gather until 0.02"}),
          next(0.02, {"write 7"}), wrote(2500, -1, EAGAIN, {takes_nothing}), at(2500, Step::drain_begins),
          at(2500, Step::drained, {"drained"}), next(2500, {"gather until 2500.02"}),
          next(2500.02, {"wait in", "tell close"}), at(2500.02, Step::drain_ends), woke(2500.03),
          next(2500.03, {"stop"}), line_closes(true, {"note: the line closes; 7 bytes were dropped"})}},
        {"a write that fails with EIO: the device is closed, looked for every 100 ms, and given the line's present "
         "settings when it is back; what was queued, in flight and sent meanwhile is counted",
         true,
         steps({{set_line(k12800), set_modem({true, false}), next(0, {"wait in"}), send(0, 3, {"more"}),
                 woke(0), next(0, {"write 3"}), wrote(0.02, -1, EIO), send(0.025, 2, {"more"}),
                 next(0.02, {"close device"}), at(0.03, Step::closed, {gone_io})},
                // The line's pace goes on meanwhile, as on a line nobody listens to.
                {send(0.5, 16, {"busy"}), at(0.5, Step::waits_for_free), next(0.6, {"wait until 15.625"}), woke(15.625),
                 next(15.625, {"wait until 100.03", "free transmitter"})},
                // A wake-up before the next look does not look.
                {woke(50), next(50, {"wait until 100.03"}), woke(100.03), next(100.03, {"open device"}),
                 at(100.03, Step::open_failed), next(100.04, {"wait until 200.03"}),
                 set_line(k9600e, Step::set_line_gone), woke(200.03), next(200.03, {"open device"}),
                 at(200.03, Step::opened, {"line 9600 8E1", modem_text({true, false})}), send(200.1, 1, {"more"}),
                 at(300.03, Step::settled,
                    {"note: the device is back at 12:00:00 after 0.3 s; 22 bytes sent meanwhile were dropped"}),
                 next(300.03, {"wait in"}), send(300.1, 2, {"more"})}})},
        {"a device that hangs up (read gives 0): gone, and back at the first look, with no settings yet",
         false,
         {next(0, {"wait in"}), woke(5, true), next(5, {"read"}), read(0), next(5, {"close device"}),
          at(5, Step::closed, {"note: the device is gone (hung up) at 12:00:00; what is sent meanwhile is dropped"}),
          next(5, {"wait until 105"}), woke(105), next(105, {"open device"}), at(105, Step::opened),
          at(105, Step::settled,
             {"note: the device is back at 12:00:00 after 0.1 s; 0 bytes sent meanwhile were dropped"})}},
        {"a read that fails with ENXIO: gone",
         false,
         {next(0, {"wait in"}), woke(5, true), next(5, {"read"}), read(-1, ENXIO), next(5, {"close device"}),
          at(5, Step::closed,
             {"note: the device is gone (No such device or address) at 12:00:00; what is sent meanwhile is "
              "dropped"})}},
        {"an unpaced transmitter busy with a full queue is freed when the device goes; the close ends at once and "
         "counts what was dropped",
         false,
         {next(0, {"wait in"}), send(0, TransmitQueue::kCapacity, {"busy", "wake io"}), woke(0),
          next(0, {"gather until 0.02"}), next(0.02, {"write 65536", "free transmitter"}),
          send(0.03, TransmitQueue::kCapacity, {"busy"}), at(0.03, Step::drain_begins),
          at(0.03, Step::drained, {"not drained"}), wrote(0.04, -1, ENXIO), next(0.04, {"close device"}),
          at(0.05, Step::closed,
             {"free transmitter", "tell close",
              "note: the device is gone (No such device or address) at 12:00:00; what is sent meanwhile is dropped"}),
          at(0.05, Step::drained, {"drained"}), send(0.06, 10, {"more"}), at(0.06, Step::drain_ends),
          next(0.06, {"stop"}),
          line_closes(false, {"note: the line closes while the device is gone; 131082 bytes were dropped"})}},
        {"a device that hangs up while the sender writes its own batch: what it did not take is counted once", true,
         steps({{set_line(k12800), next(0, {"wait in"})},
                paced_frame_written(0, 1),
                {send(0.1, 3, {"more"}), at(0.1, Step::pauses, {"sender writes 3"}), woke(0.2, true),
                 next(0.2, {"read"}), read(0), next(0.2, {"close device"}),
                 at(0.3, Step::closed,
                    {"note: the device is gone (hung up) at 12:00:00; what is sent meanwhile is dropped"}),
                 sender_wrote(1), send(0.4, 2, {"more"}), next(0.4, {"wait until 100.3"}), woke(100.3),
                 next(100.3, {"open device"}), at(100.3, Step::opened, {"line 12800 8N1"}),
                 at(100.3, Step::settled,
                    {"note: the device is back at 12:00:00 after 0.1 s; 4 bytes sent meanwhile were dropped"})}})},
        {"the close waits for the queue to reach the device, then for the device to send, at most 2 s", true,
         steps({{set_line(k12800), next(0, {"wait in"}), send(0, 3, {"more"}), at(0, Step::drain_begins),
                 at(0, Step::drained, {"not drained"}), woke(0), next(0, {"write 3"}),
                 at(0, Step::drained, {"not drained"}), wrote(0, 3), at(0, Step::drained, {"drained"}),
                 next(0, {"wait in", "tell close"}), at(0, Step::drain_ends), woke(0.1),
                 next(0.1, {"stop"}), line_closes(true, {}),
                 output_drain(10, 100, {"drain until 186.25, looking every 0.78125"}),
                 output_drain(10, 5000, {"drain until 2010, looking every 0.78125"})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case, so no queue, pace or count of dropped bytes carries over.
        SerialLink link(c.paced);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The index counts through the joined list, including the steps that the ready-made
            // sequences add.
            SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.at_ms << " ms");
            const Answers got = take_step(link, s);
            // The run goes on after a mismatch, and later steps may then fail only because of it:
            // the first failure of a case is the one to read.
            EXPECT_EQ(got, s.answers) << "got " << joined(got) << "\nexpected " << joined(s.answers);
        }
    }
}

}  // namespace
