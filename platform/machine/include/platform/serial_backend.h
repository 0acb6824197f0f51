#pragma once
// Where the emulated UART meets a host binding, in both directions and nothing else: the UART
// reaches its back end only through SerialBackend, the back end reaches the UART only through
// SerialFrontEnd (can it take a byte, here is a byte, the transmitter is free).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct LineSettings {
    uint32_t divisor = 12;   // of the 115200 bit/s UART clock; 0 as on the chip means 65536
    int data_bits = 8;       // 5..8
    char parity = 'N';       // N, O, E, M (mark), S (space)
    int stop_half_bits = 2;  // 2 one, 3 one and a half, 4 two
    bool operator==(const LineSettings&) const = default;

    uint32_t bits_per_second() const { return 115200u / (divisor == 0 ? 65536u : divisor); }
    // The usual short form: "9600 8E1", "12800 7N2", "75 5N1.5".
    std::string describe() const;
};

struct ModemLines {
    bool dtr = false;
    bool rts = false;
    bool operator==(const ModemLines&) const = default;
};

// The host side of a serial port, as the UART sees it. write, transmitter_free_at and
// transmitter_can_take are called with the UART's register lock held, on the path of every byte
// sent: they take the back end's own queue lock and wait for nothing (write may wake the back
// end's I/O thread). Every other call comes after the UART has let its register lock go, one at a
// time and in the order of the register accesses that caused it; the back end is let go (the
// UART attached to another, or to none) only between two such calls.
class SerialBackend {
public:
    using Time = std::chrono::steady_clock::time_point;
    virtual ~SerialBackend() = default;

    virtual void set_line(const LineSettings& line) = 0;
    // The modem lines as the device has them, asked once when the UART is attached, so that the
    // modem control register starts from them and nothing is changed until the program writes
    // it; nullopt for a device without modem lines (a pseudo-terminal).
    virtual std::optional<ModemLines> modem_lines() = 0;
    virtual void set_modem(ModemLines lines) = 0;

    // Takes one byte for sending; true while the transmitter can take another at once.
    virtual bool write(uint8_t byte) = 0;
    // A busy transmitter: when it may take a byte again, and whether it can now.
    virtual Time transmitter_free_at() = 0;
    virtual bool transmitter_can_take() = 0;
    // The UART's transmit-empty interrupt waits: call SerialFrontEnd::transmitter_free once the
    // busy transmitter can take a byte again, even if nobody reads the line status.
    virtual void call_when_free() = 0;

    // The UART's receive buffer has been read: the next received byte may come.
    virtual void receiver_free() = 0;

    // The sender pauses: it is about to wait for a busy transmitter, or the processor idles or
    // leaves an interrupt handler. What it has sent may go to the device now, on its own thread.
    virtual void sender_pauses() {}
};

// The UART as a host binding sees it.
class SerialFrontEnd {
public:
    virtual bool can_receive() = 0;  // the receive buffer is empty
    virtual void receive(uint8_t byte) = 0;
    virtual void transmitter_free() = 0;  // a busy transmitter can take a byte again

protected:
    ~SerialFrontEnd() = default;
};

// COM1's connector: the UART as the binding plugged into it sees it, and the plug. Plugging a
// back end in (or nullptr: none, bytes sent vanish) waits for a register access that is using
// the one before.
SerialFrontEnd& com1_front_end();
void com1_plug(SerialBackend* backend);
