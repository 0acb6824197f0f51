#pragma once
// The 8250 UART of COM1 (ports 0x3F8..0x3FF), bound to a host serial device through a
// SerialBackend. One byte of receive buffer as on the 8250: the back end hands over the next
// byte only once the previous one has been read, so bytes wait in the host device meanwhile
// rather than overrun.
//
// The interrupt output reaches the controller (IRQ 4) only while OUT2 is set in the modem
// control register, as on the PC's serial adapter. DTR and RTS start as the device has them when
// it is attached and change only when the program writes the modem control register.
//
// Reading the line status while the transmitter is busy waits until the back end says it can
// take a byte again (on a paced line a few character times, never more than kLsrWaitMax), so a
// send loop that polls the transmitter-empty bit sleeps instead of spinning.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/serial_backend.h"
#include "platform/spin_lock.h"

class Uart8250 final : public SerialFrontEnd {
public:
    static constexpr auto kLsrWaitMax = std::chrono::milliseconds(10);

    // irq_line drives the UART's interrupt line at the interrupt controller.
    explicit Uart8250(void (*irq_line)(bool level)) : irq_line_(irq_line) {}

    // Offset 0..7 from the base port. A line status read that finds the transmitter free ends
    // here, without the lock: it is the hot path of every send.
    uint8_t read(uint16_t offset)
    {
        if (offset == kLsr) {
            const uint8_t snapshot = lsr_snapshot_.load(std::memory_order_acquire);
            if ((snapshot & kLsrThre) && !(snapshot & kLsrErrors))
                return snapshot;
        }
        return read_register(offset);
    }
    void write(uint16_t offset, uint8_t value);

    // Host side.
    void attach(SerialBackend* backend);  // nullptr: no device (bytes sent vanish)
    // The sender pauses (see SerialBackend::sender_pauses). From the thread that sends: the main
    // flow, or the interrupt thread inside a handler, so that the device is not let go meanwhile.
    void sender_pauses();
    bool can_receive() override;
    void receive(uint8_t byte) override;
    void transmitter_free() override;
    LineSettings line_settings();
    void reset();  // registers as after power-on; nothing attached

private:
    static constexpr uint16_t kLsr = 5;
    static constexpr uint8_t kLsrThre = 0x20;
    static constexpr uint8_t kLsrErrors = 0x1E;

    uint8_t read_register(uint16_t offset);

    struct Registers {
        uint8_t rbr = 0;
        uint8_t ier = 0;
        uint8_t lcr = 0;
        uint8_t mcr = 0;
        uint8_t lsr = 0x60;  // transmitter holding register and shift register empty
        uint8_t msr = 0;
        uint8_t scr = 0;
        uint8_t dll = 12;  // 9600 bit/s
        uint8_t dlm = 0;
        bool thr_interrupt = false;  // transmit-empty interrupt pending
    };

    LineSettings decode_line_locked() const;
    uint8_t iir_locked() const;
    uint8_t modem_outputs_locked() const;
    void update_irq_locked();
    void apply_line_locked();
    void apply_modem_locked();
    void transmit_locked(uint8_t byte);
    void wait_for_transmitter_locked(std::unique_lock<SpinLock>& lk);
    void set_transmitter_free_locked();

    void (*irq_line_)(bool);
    SpinLock mu_;
    std::condition_variable_any transmitter_cv_;  // a line status read waiting for the transmitter
    Registers r_;
    std::atomic<uint8_t> lsr_snapshot_{0x60};  // the line status as last computed
    SerialBackend* backend_ = nullptr;
    bool irq_level_ = false;
    LineSettings applied_line_;
    bool line_applied_ = false;
    uint8_t applied_modem_ = 0;
};
