#pragma once
// The host side of a serial port: what the UART model asks of the device it is bound to.
// One implementation per kind of host device; whatever a device cannot do degrades quietly.
#include <cstdint>
#include <string>

class TransmitQueue;

struct LineSettings {
    uint32_t divisor = 12;    // of the 115200 bit/s UART clock; 0 as on the chip means 65536
    int data_bits = 8;        // 5..8
    char parity = 'N';        // N, O, E, M (mark), S (space)
    int stop_half_bits = 2;   // 2 one, 3 one and a half, 4 two
    bool operator==(const LineSettings&) const = default;

    uint32_t bits_per_second() const { return 115200u / (divisor == 0 ? 65536u : divisor); }
    // The usual short form: "9600 8E1", "12800 7N2", "75 5N1.5".
    std::string describe() const;
};

class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    virtual void set_line(const LineSettings& line) = 0;
    virtual void set_modem(bool dtr, bool rts) = 0;
    // Takes one byte for sending. Returns true while the backend can take another byte at once,
    // false when its transmit queue is full; it then calls Uart8250::transmitter_ready later.
    virtual bool write(uint8_t byte) = 0;
    // The common case of write, callable without the UART's lock: queues the byte only when
    // room for another remains afterwards, and returns whether it queued it.
    virtual bool write_if_room(uint8_t) { return false; }
    // A queue that the UART may put bytes into directly, through TransmitQueue::push_leaving_room
    // instead of write_if_room, for the backend's whole life; nullptr where each byte needs the
    // backend's own look (a line that paces the transmitter).
    virtual TransmitQueue* direct_queue() { return nullptr; }
    // The UART's receive buffer has been read: the next received byte may come.
    virtual void receiver_free() = 0;
};
