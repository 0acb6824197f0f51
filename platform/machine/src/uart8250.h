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
//
// Two locks. The register lock (mu_) guards the registers. Its holder updates them and, for a
// byte sent, lets the back end take the byte or say when its transmitter is free (the back end's
// own queue lock, and one wake of its I/O thread when that sleeps), and moves the interrupt line
// at the controller (the machine's lock, never held long): nothing that waits for a device. The
// calls that may (set_line and set_modem: ioctls and a trace line; receiver_free and
// call_when_free: a wake of the I/O thread; sender_pauses: a write to the device; modem_lines at
// attach) come after the register lock is let go, under the plug lock (backend_mu_), which keeps
// them one at a time and in the order of the register accesses: a byte written after a settings
// change reaches the back end after it. attach takes the plug lock too, so a back end is let go
// only when no call is using it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/serial_backend.h"
#include "platform/spin_lock.h"

class Uart8250 final : public SerialFrontEnd {
public:
    static constexpr auto kLsrWaitMax = std::chrono::milliseconds(10);

    // irq_line drives the UART's interrupt line at the interrupt controller. The line status is
    // kept, at every change, in `line_status` (or the UART's own), where the port bus reads it
    // without the lock on the path of every byte sent.
    explicit Uart8250(void (*irq_line)(bool level), std::atomic<uint8_t>* line_status = nullptr)
        : irq_line_(irq_line), line_status_(line_status ? *line_status : own_line_status_)
    {
    }

    // Offset 0..7 from the base port.
    uint8_t read(uint16_t offset);
    void write(uint16_t offset, uint8_t value);

    // Host side.
    void attach(SerialBackend* backend);  // nullptr: no device (bytes sent vanish)
    // The sender pauses (see SerialBackend::sender_pauses), on the thread that sends: the main
    // flow, or the interrupt thread when a handler returns.
    void sender_pauses();
    bool can_receive() override;
    void receive(uint8_t byte) override;
    void transmitter_free() override;
    LineSettings line_settings();
    void reset();  // registers as after power-on; nothing attached

private:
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

    // What a register access leaves for the back end once the register lock is let go.
    // settings_first: the byte to send waits for settings that another thread is giving the back
    // end, and is written again after them.
    enum class Afterwards : uint8_t { nothing, apply_settings, call_when_free, receiver_free, settings_first };

    LineSettings decode_line_locked() const;
    Afterwards write_locked(uint16_t offset, uint8_t value);
    uint8_t iir_locked() const;
    uint8_t modem_outputs_locked() const;
    void update_irq_locked();
    void transmit_locked(uint8_t byte, Afterwards* afterwards);
    void wait_for_transmitter_locked(std::unique_lock<SpinLock>& lk);
    Afterwards settings_written_locked();
    void set_transmitter_free_locked();
    // Without the register lock.
    void run(Afterwards afterwards);
    void apply_settings();

    void (*irq_line_)(bool);
    std::mutex backend_mu_;                       // the plug lock: taken before mu_, never while holding it
    SpinLock mu_;                                 // the register lock
    Registers r_;
    std::atomic<uint8_t> own_line_status_{0x60};
    std::atomic<uint8_t>& line_status_;  // the line status as last computed
    SerialBackend* backend_ = nullptr;   // changed with both locks held, read with either
    bool irq_level_ = false;
    // The settings as the back end was last given them, and whether registers written since may
    // differ (until the back end has them, a byte to send waits for them).
    LineSettings applied_line_;
    bool line_applied_ = false;
    uint8_t applied_modem_ = 0;
    bool settings_pending_ = false;
};
