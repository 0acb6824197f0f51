#pragma once
// The 8250 UART of COM1 (ports 0x3F8..0x3FF), bound to a host serial device through a
// SerialBackend. One byte of receive buffer as on the 8250: the backend hands over the next byte
// only once the previous one has been read, so bytes wait in the host device meanwhile rather
// than overrun.
//
// The interrupt output reaches the controller (IRQ 4) only while OUT2 is set in the modem
// control register, as on the PC's serial adapter.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/serial_backend.h"
#include "platform/transmit_queue.h"

class Uart8250 {
public:
    // irq_line drives the UART's interrupt line at the interrupt controller.
    explicit constexpr Uart8250(void (*irq_line)(bool level)) : irq_line_(irq_line) {}

    // Offset 0..7 from the base port. Polling the line status and writing the holding register
    // are the hot path of every send and mostly end here, without the lock.
    uint8_t read(uint16_t offset)
    {
        if (offset == kLsr) {
            const uint8_t snapshot = lsr_snapshot_.load(std::memory_order_acquire);
            if (!(snapshot & kLsrErrors))
                return snapshot;
        }
        return read_register(offset);
    }
    void write(uint16_t offset, uint8_t value)
    {
        if (offset == kData && plain_transmit_.load(std::memory_order_acquire)) {
            TransmitQueue* const queue = direct_queue_.load(std::memory_order_acquire);
            if (queue && queue->push_leaving_room(value))
                return;
        }
        write_register(offset, value);
    }

    // Host side.
    void attach(SerialBackend* backend);       // nullptr: no device (bytes sent vanish)
    bool receive(uint8_t byte);                // false while the receive buffer is still full
    void transmitter_ready();                  // the backend can take bytes again
    LineSettings line_settings();

private:
    // The registers and bits of the inline hot path; the rest are in uart8250.cpp.
    static constexpr uint16_t kData = 0;      // RBR / THR; divisor latch low while DLAB
    static constexpr uint16_t kLsr = 5;       // line status
    static constexpr uint8_t kLsrErrors = 0x1E;

    uint8_t read_register(uint16_t offset);
    void write_register(uint16_t offset, uint8_t value);

    struct Registers {
        uint8_t rbr = 0;
        uint8_t ier = 0;
        uint8_t lcr = 0;
        uint8_t mcr = 0;
        uint8_t lsr = 0x60;   // transmitter holding register and shift register empty
        uint8_t msr = 0;
        uint8_t scr = 0;
        uint8_t dll = 12;     // 9600 bit/s
        uint8_t dlm = 0;
        bool thr_interrupt = false;   // transmit-empty interrupt pending
    };

    LineSettings decode_line_locked() const;
    uint8_t iir_locked() const;
    void update_irq_locked();
    void apply_line_locked();
    void apply_modem_locked();
    void transmit_locked(uint8_t byte);

    void (*irq_line_)(bool);
    std::mutex mu_;
    Registers r_;
    // The line status as last computed, readable without the lock: polling the transmitter
    // bit is the hot path of every send.
    std::atomic<uint8_t> lsr_snapshot_{0x60};
    std::atomic<SerialBackend*> backend_{nullptr};
    std::atomic<TransmitQueue*> direct_queue_{nullptr};   // the backend's, if it has one
    // A write to the holding register changes nothing but the host queue: latch closed, no
    // loopback, no transmit-empty interrupt enabled, holding register empty, a device attached.
    std::atomic<bool> plain_transmit_{false};
    bool irq_level_ = false;
    LineSettings applied_line_;
    bool line_applied_ = false;
    uint8_t applied_modem_ = 0xFF;
};
