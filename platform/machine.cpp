#include "platform/machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/console.h"
#include "platform/machine_devices.h"
#include "platform/pic8259.h"
#include "platform/ports.h"
#include "platform/restore.h"
#include "platform/serial_host.h"

namespace {

constexpr int kTimerIrq = 0;
constexpr int kCom1Irq = 4;
constexpr int kIdleMs = 50;  // only a safety net: stdin and handled interrupts end the wait at once
constexpr auto kTickAcceptBound = std::chrono::milliseconds(100);
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint8_t kEoi = 0x20;

thread_local bool t_in_interrupt = false;
thread_local bool t_idling = false;  // this thread is the idle processor delivering its own tick

// The processor's side of interrupts: the flag, the vector table, the controller, and the one
// thread on which handlers run.
struct Cpu {
    std::mutex mu;
    std::condition_variable cv;
    Pic8259 pic;
    std::array<isr_t, 256> vectors{};
    bool flag_held = false;   // the main flow has interrupts off
    bool in_handler = false;
    int waiting = 0;          // threads waiting for the processor (disable, setvect, the timer)
    int wake_fd = -1;         // eventfd: an interrupt was handled (for the idle hook)
    std::thread thread;

    Cpu();
    void run();
    // Takes irq and runs its handler on the calling thread; lk is held on entry and on return.
    void run_handler_locked(std::unique_lock<std::mutex>& lk, int irq);
    // Wakes the interrupt thread when a request may be taken, and whoever waits for the
    // processor. Waking a thread costs more than a tick's work: nobody is woken for nothing.
    void notify_locked()
    {
        if (waiting > 0 || (!flag_held && !in_handler && pic.pending() >= 0))
            cv.notify_all();
    }
    // Waits on the processor's lock until done() holds, counted among the waiting.
    template <class Done>
    bool wait_locked(std::unique_lock<std::mutex>& lk, Done done, std::chrono::milliseconds bound)
    {
        ++waiting;
        const bool held = cv.wait_for(lk, bound, done);
        --waiting;
        return held;
    }
};

std::atomic<uint32_t> g_time_of_day{0};

// The BIOS's timer interrupt as the program finds it on vector 08h.
void bios_timer_interrupt()
{
    uint32_t t = g_time_of_day.load();
    uint32_t next;
    do {
        next = t + 1 >= kTicksPerDay ? 0 : t + 1;
    } while (!g_time_of_day.compare_exchange_weak(t, next));
    outp(0x20, kEoi);
}

Cpu& cpu();

Cpu::Cpu()
{
    vectors[0x08] = bios_timer_interrupt;
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread = std::thread([this] { run(); });
    thread.detach();  // runs for the life of the process
}

void Cpu::run()
{
    t_in_interrupt = true;
    std::unique_lock lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return !flag_held && !in_handler && pic.pending() >= 0; });
        run_handler_locked(lk, pic.pending());
    }
}

void Cpu::run_handler_locked(std::unique_lock<std::mutex>& lk, int irq)
{
    const int vector = pic.acknowledge(irq);
    const isr_t handler = vectors[vector];
    in_handler = true;
    lk.unlock();
    const bool was_in_interrupt = t_in_interrupt;
    t_in_interrupt = true;
    if (handler)
        handler();
    t_in_interrupt = was_in_interrupt;
    lk.lock();
    if (!handler)
        pic.write(0x20, static_cast<uint8_t>(0x60 | irq));  // nobody home: end it here
    in_handler = false;
    notify_locked();
    if (!t_idling) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_fd, &one, sizeof one);
    }
}

Cpu& cpu()
{
    static Cpu* const instance = new Cpu;  // lives as long as the process: handlers may run at exit
    return *instance;
}

// IRQ 0 from the timer: one edge, then wait until the processor has taken it, so that ticks
// that fall due together are delivered one by one rather than merged. When the processor is
// free the timer's own thread runs the handler: one thread woken per tick instead of two.
void deliver_timer_tick()
{
    Cpu& c = cpu();
    std::unique_lock lk(c.mu);
    c.pic.pulse(kTimerIrq);
    if (!c.flag_held && !c.in_handler && c.pic.pending() == kTimerIrq) {
        c.run_handler_locked(lk, kTimerIrq);
        return;
    }
    c.notify_locked();
    c.wait_locked(lk, [&] { return !(c.pic.irr & (1u << kTimerIrq)) || (c.pic.imr & (1u << kTimerIrq)); },
                  kTickAcceptBound);
}

void com1_irq_line(bool level)
{
    machine_irq_level(kCom1Irq, level);
}

std::mutex g_com1_mu;
HostSerial* g_com1_device = nullptr;

}  // namespace

// Built before any code runs and never torn down, so that a thread still sending at the very end
// of the program finds it in place.
static_assert(std::is_trivially_destructible_v<Uart8250>);
constinit Uart8250 machine_detail::com1{com1_irq_line};

Pit8254& machine_pit()
{
    cpu();
    static Pit8254* const instance = new Pit8254(deliver_timer_tick);
    return *instance;
}

uint8_t machine_pic_read(uint16_t port)
{
    Cpu& c = cpu();
    std::lock_guard lk(c.mu);
    return c.pic.read(port);
}

void machine_pic_write(uint16_t port, uint8_t value)
{
    Cpu& c = cpu();
    std::lock_guard lk(c.mu);
    c.pic.write(port, value);
    c.notify_locked();
}

void machine_irq_level(int irq, bool level)
{
    Cpu& c = cpu();
    std::lock_guard lk(c.mu);
    c.pic.set_line(irq, level);
    c.notify_locked();
}

void machine_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cpu();
        machine_pit();
        machine_com1();
        con_set_idle_hook(machine_idle);
    });
}

isr_t getvect(int vector)
{
    machine_start();
    Cpu& c = cpu();
    std::lock_guard lk(c.mu);
    return c.vectors[static_cast<uint8_t>(vector)];
}

void setvect(int vector, isr_t handler)
{
    machine_start();
    Cpu& c = cpu();
    std::unique_lock lk(c.mu);
    if (!t_in_interrupt)
        while (!c.wait_locked(lk, [&] { return !c.in_handler; }, std::chrono::milliseconds(1000))) {
        }
    c.vectors[static_cast<uint8_t>(vector)] = handler;
}

void disable()
{
    if (t_in_interrupt)
        return;
    machine_start();
    Cpu& c = cpu();
    std::unique_lock lk(c.mu);
    while (!c.wait_locked(lk, [&] { return !c.in_handler; }, std::chrono::milliseconds(1000))) {
    }
    c.flag_held = true;
}

void enable()
{
    if (t_in_interrupt)
        return;
    machine_start();
    Cpu& c = cpu();
    std::lock_guard lk(c.mu);
    c.flag_held = false;
    c.notify_locked();
}

uint32_t bios_time_of_day()
{
    machine_start();
    return g_time_of_day.load();
}

void machine_idle(int fd)
{
    Cpu& c = cpu();
    Pit8254& pit = machine_pit();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMs);
    std::chrono::steady_clock::time_point next_tick;
    const bool claimed = pit.claim_for_idle(&next_tick);
    if (claimed && next_tick < until)
        until = next_tick;
    const auto left = std::max(std::chrono::nanoseconds(0), until - std::chrono::steady_clock::now());
    const timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000)};
    pollfd p[2] = {{fd, POLLIN, 0}, {c.wake_fd, POLLIN, 0}};
    ::ppoll(p, 2, &timeout, nullptr);
    if (claimed) {
        t_idling = true;
        pit.deliver_due_and_release();
        t_idling = false;
    }
    if (p[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(c.wake_fd, &count, sizeof count);
    }
}

bool com1_try_open(std::string* reason)
{
    machine_start();
    std::lock_guard lk(g_com1_mu);
    if (g_com1_device)
        return true;
    const char* device = std::getenv("FWRITER_COM1");
    if (!device || !*device)
        device = "/dev/ttyS0";
    const char* trace = std::getenv("FWRITER_TRACE");
    auto host = HostSerial::open(device, trace ? trace : "", machine_com1(), reason);
    if (!host)
        return false;
    g_com1_device = host.release();
    machine_com1().attach(g_com1_device);
    g_com1_device->start();
    return true;
}

void com1_open()
{
    std::string error;
    if (com1_try_open(&error))
        return;
    restore_run_all();
    std::fprintf(stderr, "%s\n", error.c_str());
    machine_exit(1);
}

void com1_close()
{
    std::lock_guard lk(g_com1_mu);
    if (!g_com1_device)
        return;
    machine_com1().attach(nullptr);
    // A handler that is sending right now (the tick's request) may still hold the device:
    // let it finish before the device goes.
    disable();
    enable();
    g_com1_device->close();
    delete g_com1_device;
    g_com1_device = nullptr;
}
