#include "platform/machine.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/console.h"
#include "platform/ports.h"
#include "platform/restore.h"

#include "idle_wait.h"
#include "machine_devices.h"
#include "pic8259.h"
#include "pit8254.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimerIrq = 0;
constexpr int kCom1Irq = 4;
constexpr auto kIdleBound = std::chrono::milliseconds(50);  // a safety net: stdin, handled interrupts
                                                            // and the next tick end the wait first
// While the main flow idles, it takes the timer's ticks itself, as a halted processor takes the
// interrupt that wakes it; the interrupt thread then looks only this long after a tick fell due,
// for a main flow that has gone on with other work meanwhile (a few ticks: its look costs a
// wake-up each time, a main flow that idles takes every tick on time).
constexpr auto kHaltedTickGrace = std::chrono::milliseconds(16);
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint8_t kSpecificEoi = 0x60;
constexpr uint8_t kLsrThre = 0x20;

thread_local bool t_in_interrupt = false;

std::atomic<uint32_t> g_time_of_day{0};

// The BIOS's timer interrupt as the program finds it on vector 08h.
void bios_timer_interrupt()
{
    uint32_t t = g_time_of_day.load();
    uint32_t next;
    do {
        next = t + 1 >= kTicksPerDay ? 0 : t + 1;
    } while (!g_time_of_day.compare_exchange_weak(t, next));
    outp(kPicCommand, kPicEoi);
}

// The processor's side of interrupts: the flag, the vector table, the controller, the timer,
// and the one thread on which handlers run.
struct Machine {
    std::mutex mu;
    std::condition_variable irq_cv;   // the interrupt thread waits here for work or the next tick
    std::condition_variable free_cv;  // threads waiting for a running handler to return
    Pic8259 pic;
    Pit8254 pit{Clock::now()};
    std::array<isr_t, 256> vectors{};
    bool flag_held = false;  // the main flow has interrupts off
    bool in_handler = false;
    int free_waiters = 0;
    uint64_t tick_backlog = 0;  // ticks due that the controller has not yet been given
    uint64_t handled = 0;       // interrupts handled so far
    uint64_t handled_seen = 0;  // ... as the main flow last looked
    bool main_idling = false;
    Clock::time_point main_idle_left;  // when the main flow last came out of machine_idle
    // eventfd: an interrupt was handled while the main flow idled
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    IdleWait idle_wait{wake_fd};  // the main flow's only

    Machine()
    {
        vectors[0x08] = bios_timer_interrupt;
        HandledSignalsBlocked signals_off;
        std::thread([this] { run(); }).detach();  // runs for the life of the process
    }

    void run()
    {
        prctl(PR_SET_NAME, "fw-interrupt");  // as benchmarks and ps see it
        t_in_interrupt = true;
        std::unique_lock lk(mu);
        for (;;) {
            if (step_locked(lk))
                continue;
            // A main flow that idles, or idled a moment ago and will again, takes the ticks; so
            // does one in a handler, which runs what is pending before it returns.
            const bool main_takes_ticks = !transmitter_busy() && (main_idling || in_handler ||
                                                                  Clock::now() - main_idle_left < kHaltedTickGrace);
            if (tick_backlog > 0 && !main_takes_ticks && !in_handler)
                irq_cv.wait(lk);
            else
                irq_cv.wait_until(lk, pit.next_tick() + (main_takes_ticks ? kHaltedTickGrace : Clock::duration{}));
        }
    }

    // A tick's handler may wait for the transmitter (the request sent from the tick) until it
    // can take a byte again, many ticks at a slow rate. The idle main flow leaves such a tick
    // to the interrupt thread, so that the program's own loop goes on meanwhile.
    static bool transmitter_busy()
    {
        return !(machine_detail::com1_line_status.load(std::memory_order_relaxed) & kLsrThre);
    }

    // Hands the ticks that fell due to the controller and runs one pending handler, on the thread
    // that calls it; false when there was nothing to run (or, for the idle main flow, nothing it
    // takes).
    bool step_locked(std::unique_lock<std::mutex>& lk, bool idle_main = false)
    {
        // Ticks reach the controller one edge at a time, the next once it has taken the last,
        // so that ticks a late host thread finds due together are handled one by one, not merged.
        take_ticks_locked();
        if (tick_backlog > Pit8254::kMaxBacklog)
            tick_backlog = 1;
        if (tick_backlog > 0 && !(pic.irr & (1u << kTimerIrq))) {
            pic.pulse(kTimerIrq);
            --tick_backlog;
        }
        const int irq = flag_held || in_handler ? -1 : pic.pending();
        if (irq < 0)
            return false;
        if (idle_main && irq == kTimerIrq && transmitter_busy()) {
            irq_cv.notify_one();
            return false;
        }
        run_handler_locked(lk, irq);
        return true;
    }

    // The ticks that fell due: owed one by one, except while a handler runs. Then, as on a PC
    // whose handler waits for its transmitter longer than a tick, the controller latches one
    // request and the rest are lost.
    void take_ticks_locked()
    {
        const uint64_t due = pit.take_due(Clock::now());
        if (!in_handler)
            tick_backlog += due;
        else if (due > 0)
            pic.pulse(kTimerIrq);
    }

    void run_handler_locked(std::unique_lock<std::mutex>& lk, int irq)
    {
        const int vector = pic.acknowledge(irq);
        const isr_t handler = vectors[vector];
        in_handler = true;
        lk.unlock();
        const bool was_in_interrupt = t_in_interrupt;
        t_in_interrupt = true;
        if (handler) {
            handler();
            machine_com1().sender_pauses();  // what the handler sent (a request, the kit's bytes)
        }
        t_in_interrupt = was_in_interrupt;
        lk.lock();
        take_ticks_locked();
        if (!handler)
            pic.write(kPicCommand, static_cast<uint8_t>(kSpecificEoi | irq));  // nobody home: end it here
        in_handler = false;
        ++handled;
        if (free_waiters > 0)
            free_cv.notify_all();
        if (main_idling) {
            main_idling = false;
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t w = ::write(wake_fd, &one, sizeof one);
        }
    }

    // Something the interrupt thread waits for may have changed (not needed from a handler: the
    // interrupt thread looks again when the handler returns).
    void poke_locked()
    {
        if (!t_in_interrupt)
            irq_cv.notify_one();
    }

    void wait_until_no_handler_locked(std::unique_lock<std::mutex>& lk)
    {
        ++free_waiters;
        free_cv.wait(lk, [&] { return !in_handler; });
        --free_waiters;
    }
};

Machine& machine()
{
    static Machine* const instance = new Machine;  // lives as long as the process: handlers may run at exit
    return *instance;
}

}  // namespace

void machine_detail::com1_irq_line(bool level)
{
    machine_irq_level(kCom1Irq, level);
}

SerialFrontEnd& com1_front_end()
{
    return machine_com1();
}

void com1_plug(SerialBackend* backend)
{
    machine_com1().attach(backend);
}

uint8_t machine_pic_read(uint16_t port)
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    return m.pic.read(port);
}

void machine_pic_write(uint16_t port, uint8_t value)
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    m.pic.write(port, value);
    m.poke_locked();
}

uint8_t machine_pit_read(uint16_t offset)
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    return m.pit.read(offset, Clock::now());
}

void machine_pit_write(uint16_t offset, uint8_t value)
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    m.pit.write(offset, value, Clock::now());
    m.poke_locked();
}

uint32_t machine_pit_reload()
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    return m.pit.counter0_reload();
}

void machine_irq_level(int irq, bool level)
{
    Machine& m = machine();
    std::lock_guard lk(m.mu);
    m.pic.set_line(irq, level);
    m.poke_locked();
}

void machine_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        machine();
        machine_com1();
        con_set_idle_hook(machine_idle);
    });
}

// The machine, brought up on the first call that needs it.
static Machine& started_machine()
{
    machine_start();
    return machine();
}

void machine_reset()
{
    machine_com1().reset();
    Machine& m = machine();
    std::unique_lock lk(m.mu);
    m.wait_until_no_handler_locked(lk);
    m.pic = Pic8259{};
    m.pit.reset(Clock::now());
    m.vectors = {};
    m.vectors[0x08] = bios_timer_interrupt;
    m.flag_held = false;
    m.tick_backlog = 0;
    m.poke_locked();
}

isr_t getvect(int vector)
{
    Machine& m = started_machine();
    std::lock_guard lk(m.mu);
    return m.vectors[static_cast<uint8_t>(vector)];
}

void setvect(int vector, isr_t handler)
{
    Machine& m = started_machine();
    std::unique_lock lk(m.mu);
    if (!t_in_interrupt)
        m.wait_until_no_handler_locked(lk);
    m.vectors[static_cast<uint8_t>(vector)] = handler;
}

void disable()
{
    if (t_in_interrupt)
        return;
    Machine& m = started_machine();
    std::unique_lock lk(m.mu);
    m.wait_until_no_handler_locked(lk);
    m.flag_held = true;
}

void enable()
{
    if (t_in_interrupt)
        return;
    Machine& m = started_machine();
    std::lock_guard lk(m.mu);
    m.flag_held = false;
    m.poke_locked();
}

uint32_t bios_time_of_day()
{
    machine_start();
    return g_time_of_day.load();
}

bool machine_idle(int fd)
{
    machine_com1().sender_pauses();  // what the program sent before it waits
    Machine& m = machine();
    Clock::time_point until;
    {
        std::lock_guard lk(m.mu);
        if (m.handled != m.handled_seen) {
            m.handled_seen = m.handled;
            return true;
        }
        m.main_idling = true;
        until = std::min(m.pit.next_tick(), Clock::now() + kIdleBound);
    }
    const auto wait_ns =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    const timespec timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    const IdleWait::Woke woke = m.idle_wait.wait(fd, timeout);
    {
        std::unique_lock lk(m.mu);
        m.main_idling = false;
        // The tick that ended the wait, and anything else due, runs here (unless the program
        // holds interrupts off, or the interrupt thread is in a handler and sees to the rest).
        while (m.step_locked(lk, true)) {
        }
        m.handled_seen = m.handled;
        m.main_idle_left = Clock::now();
    }
    if (woke.woken) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(m.wake_fd, &count, sizeof count);
    }
    return fd < 0 || woke.fd_ready;
}
