#pragma once
// What the host serial binding (host_serial.h) decides, as a state machine: when the sender's
// bytes wake the I/O thread and when the sender writes its own batch, when a busy transmitter is
// free again, how bytes are gathered into few writes, what becomes of a device that takes no
// bytes, and of one that is gone (closed, looked for every 100 ms, given the line's present
// settings when it is back). It is given the time and the device's answers and answers with what
// to do next; it reads no clock, makes no system call and runs no thread. The binding holds its
// lock around every call, carries out the answer once the lock is let go, and reports back.
//
// Times are nanoseconds of the monotonic clock, as the pacer's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line_pacer.h"
#include "platform/serial_backend.h"
#include "transmit_queue.h"

// One line of the COM1 trace about the device.
struct LinkNote {
    enum class Kind : uint8_t {
        gone,                // it failed or hung up: closed, and looked for again
        back,                // it is open again
        takes_nothing,       // it has taken no bytes for a while: what it will not take is dropped
        takes_again,         // it takes bytes again after that
        closes_after_drops,  // the line closes after dropping bytes the device would not take
        closes_while_gone,   // the line closes while the device is gone
    };
    Kind kind = Kind::gone;
    int error = 0;        // gone: the errno of the failure; 0 for a hang-up
    size_t dropped = 0;   // back, takes_again, closes_...: bytes dropped
    int64_t gone_ns = 0;  // back: how long the device was away

    // The trace's text; `wall_clock` (HH:MM:SS) says when it is noted.
    std::string text(const std::string& wall_clock) const;
};

// What the I/O thread does besides its next system call.
struct LinkEffects {
    bool transmitter_free = false;  // tell the UART its busy transmitter can take a byte again
    bool drained = false;           // what the line's close waits for may have come: tell it
    std::array<LinkNote, 2> notes{};
    size_t note_count = 0;
};

// The I/O thread's next step.
struct IoRequest {
    enum class Kind : uint8_t {
        write,         // `bytes` to the device; report with wrote()
        read,          // from the device, into the thread's receive buffer; report with device_read()
        wait,          // for the device (poll_in, poll_out), a wake-up, or `until`; report with woke()
        gather,        // sleep until `until`: more bytes may be on their way
        close_device,  // it failed: close it, drop what it delivered and the UART has not taken;
                       // report with device_closed()
        open_device,   // look for it under its name and open it; report with device_opened() and
                       // device_settled(), or device_open_failed()
        stop,          // the line closes: leave
    };
    Kind kind = Kind::wait;
    std::span<const uint8_t> bytes{};  // write: valid until the thread asks for its next step
    int64_t until = -1;                // wait: at the latest (-1: no bound); gather
    bool poll_in = false;              // wait: for received bytes or a hang-up
    bool poll_out = false;             // wait: for room in the device
};

// The settings a device found again is given: the line and the modem lines as the program set
// them last (nullopt: it has not set them yet).
struct LinkSettings {
    std::optional<LineSettings> line;
    std::optional<ModemLines> modem;
};

class SerialLink {
public:
    // A device that takes nothing for this long is treated as a line nobody listens to: what it
    // will not take is dropped, and the transmitter goes on. Real lines send regardless; a
    // pseudo-terminal whose far end stays open without reading does not.
    static constexpr int64_t kStallNs = 2'000'000'000;
    static constexpr int64_t kStallLookNs = 100'000'000;  // a full device is offered bytes again
    static constexpr int64_t kReopenEveryNs = 100'000'000;
    // While bytes keep coming on an unpaced device, the I/O thread gathers them for a moment, so
    // that a stream sent byte by byte reaches the device in few large writes: one short look
    // tells a lone frame (nothing more came) from a stream, which is given the rest of the bound.
    static constexpr int64_t kGatherStepNs = 20'000;
    static constexpr int64_t kGatherBoundNs = 200'000;
    // An unpaced transmitter busy because the queue is full looks again this often (the I/O
    // thread also says so as soon as it has made room).
    static constexpr int64_t kFullQueueLookNs = 1'000'000;
    // What the line's close waits for, at most: the queue to reach the device, the device to send.
    static constexpr int64_t kDrainBoundNs = 2'000'000'000;

    // paced: the transmitter keeps the line's pace (every real device; a pseudo-terminal unless
    // told otherwise).
    explicit SerialLink(bool paced);

    bool paced() const { return paced_; }

    // --- The program's settings; their callers hold the device's own lock too. ---

    void line_is(const LineSettings& line);
    // Set by the program, or as the device had them when the UART was attached.
    void modem_lines_are(ModemLines lines);
    const std::optional<LineSettings>& line() const { return line_; }
    const std::optional<ModemLines>& modem_lines() const { return modem_; }
    // The device runs `line` at `bits_per_second` (read back: an adapter may round the rate).
    void device_runs(const LineSettings& line, uint32_t bits_per_second);

    // --- The sender: the UART's thread, or a program thread that sends. ---

    struct ByteTaken {
        bool more = false;     // the transmitter can take another byte at once
        bool wake_io = false;  // wake the I/O thread
    };
    // One byte sent at `now`. The time is read on a paced line only (the byte path of an unpaced
    // one needs no clock): any value does elsewhere.
    ByteTaken byte_sent(uint8_t byte, int64_t now);
    // A busy transmitter: when it may take a byte again, and whether it can at `now`.
    int64_t transmitter_free_at(int64_t now) const;
    bool transmitter_can_take(int64_t now);
    // The UART's transmit-empty interrupt waits for a busy transmitter; true: wake the I/O thread.
    bool uart_waits_for_free();
    // The UART has taken the received byte it held; true: wake the I/O thread (it waits for that).
    bool receiver_free();

    struct SenderBatch {
        std::span<const uint8_t> bytes{};  // the sender writes these to the device itself, now;
                                           // valid until sender_wrote()
        bool wake_io = false;              // ... or wakes the I/O thread, which has its own to write
    };
    // The sender pauses: bytes it queued while the line was busy did not wake the I/O thread.
    SenderBatch sender_pauses();
    struct SenderWrote {
        bool wake_io = false;
        bool drained = false;  // tell the line's close
    };
    // The sender's write(): its result and errno (0 written also when the device is closed). The
    // I/O thread writes what the device did not take, or judges what the device does with it;
    // while the device takes nothing, what it does not take at once is dropped here.
    SenderWrote sender_wrote(long result, int error);

    // --- The I/O thread. Each call may leave effects: take them after it. ---

    // What to do next at `now`; rx_pending: received bytes wait for the UART.
    IoRequest next(int64_t now, bool rx_pending);
    // write()'s result and errno.
    void wrote(int64_t now, long result, int error);
    // read()'s result and errno (n > 0: the thread holds the bytes for the UART).
    void device_read(long result, int error);
    // The UART took a received byte before the thread could wait for it to: it does not wait.
    void wait_called_off();
    // The wait ended at `now`; device_ready: the device has bytes, or has hung up or failed.
    void woke(int64_t now, bool device_ready, bool rx_pending);
    // The failed device is closed at `now`: what was queued and in flight is dropped, and what is
    // sent from now on, and the device is looked for every kReopenEveryNs.
    void device_closed(int64_t now);
    // Not there, or its name still leads to the pseudo-terminal that was lost: the next look is
    // due already.
    void device_open_failed();
    // It is open again: the settings it is to be given before it takes bytes.
    LinkSettings device_opened();
    // ... and it has them, at `now`: it takes bytes again.
    void device_settled(int64_t now);

    LinkEffects take_effects();

    // --- The line closes (its thread, with the I/O thread running, then after it ended). ---

    // What the close waits for, at most kDrainBoundNs: the queue taken and written by the device,
    // or the device gone.
    void drain_begins();
    bool drained() const;
    void drain_ends();  // ... and the I/O thread is to stop
    // After the I/O thread ended: the trace's last notes about the device.
    void line_closes(bool device_open);
    // What the device still holds to send goes out, within a bound, before its settings are put
    // back: until when to wait for `pending` bytes from `now`, looking every output_drain_look_ns().
    int64_t output_drain_until(int64_t now, size_t pending) const;
    int64_t output_drain_look_ns() const;

private:
    // The device as the I/O thread sees it.
    enum class Device : uint8_t {
        open,       // it takes bytes
        has_input,  // ... and has bytes to read, or has hung up: the thread reads it next
        failed,     // a write or read failed, or it hung up: the thread closes it next
        gone,       // closed: what is sent is dropped, and it is looked for every kReopenEveryNs
        look_due,   // ... and the next look is due
        looking,    // the thread opens it and gives it the line's settings: still gone until then
    };
    // What becomes of the bytes sent: the I/O thread's part, and the sender's own batch. From
    // waits_for_room on, the thread waits: it asks for its next step once it has reported how
    // its wait ended.
    enum class Transmission : uint8_t {
        // Awake: it takes what is queued (or handed back) before it waits again.
        taking,
        // ... but bytes came while it was idle, or it has just written: a stream may be coming,
        // so on an unpaced line it gathers before it takes.
        gather_due,
        first_look,  // it gathers: one short look
        gathering,   // more came during the look: a stream, given the rest of the bound
        writing,     // it writes a piece the device has not taken all of
        // The device took nothing of the piece: it waits until the device has room.
        waits_for_room,
        // It waits with nothing to send: the next byte wakes it (on an unpaced line).
        idle,
        // On a paced line a byte sent does not wake it: the sender writes it itself when it
        // pauses (the program when it waits, every handler as it returns).
        idle_owed,
        // The sender writes its own batch; the thread, awake, leaves the queue to it meanwhile.
        sender_writing,
        waits_for_sender,       // ... and the thread waits: the hand-back or a byte wakes it
        waits_for_sender_owed,  // ... and bytes came meanwhile that did not wake it
    };
    // The transmitter as the UART sees it.
    enum class Transmitter : uint8_t {
        free,
        busy,     // it was reported busy
        awaited,  // ... and the UART's transmit-empty interrupt waits to hear when it is free
    };

    bool can_take(int64_t now) const { return queue_.room() > 0 && (!paced_ || now >= pacer_.resume_at()); }
    bool tx_written() const { return tx_off_ == tx_.size(); }
    bool lost() const { return device_ == Device::gone || device_ == Device::look_due || device_ == Device::looking; }
    // The I/O thread waits and does not come back by itself for what the sender queues: the
    // sender wakes it.
    bool io_waits_for_sender() const
    {
        return transmission_ == Transmission::idle || transmission_ == Transmission::idle_owed ||
               transmission_ == Transmission::waits_for_sender || transmission_ == Transmission::waits_for_sender_owed;
    }
    bool sender_has_batch() const
    {
        return transmission_ == Transmission::sender_writing || transmission_ == Transmission::waits_for_sender ||
               transmission_ == Transmission::waits_for_sender_owed;
    }
    void note(const LinkNote& n);
    void take(int64_t now);
    void wait_ended(bool gather_what_came);
    IoRequest wait_request(int64_t now, bool rx_pending);

    const bool paced_;
    std::optional<LineSettings> line_;
    std::optional<ModemLines> modem_;

    // Shared by the sender and the I/O thread.
    Device device_ = Device::open;
    Transmission transmission_ = Transmission::taking;
    Transmitter transmitter_ = Transmitter::free;
    TransmitQueue queue_;
    LinePacer pacer_;
    size_t in_flight_ = 0;              // bytes taken from the queue and not yet written
    std::vector<uint8_t> sender_tx_;    // the sender's batch
    std::vector<uint8_t> handed_back_;  // what the device did not take of it, for the I/O thread
    // The I/O thread waits for the UART to take a received byte, whatever else it waits for.
    bool rx_waiting_ = false;
    // The line closes: whatever the device and the transmission are doing is finished first, and
    // then the thread leaves. Nothing more is queued.
    bool stopping_ = false;
    size_t dropped_while_lost_ = 0;
    int drain_waiters_ = 0;

    // The I/O thread's own.
    std::vector<uint8_t> tx_;  // what it writes; traded for the queue's buffer
    size_t tx_off_ = 0;
    int64_t chunk_start_ = 0;  // when the device last took bytes, or the piece was taken
    size_t queued_at_first_look_ = 0;
    int lost_error_ = 0;
    size_t dropped_in_stall_ = 0;
    int64_t lost_since_ = 0;
    int64_t next_reopen_ = 0;

    LinkEffects effects_;
};
