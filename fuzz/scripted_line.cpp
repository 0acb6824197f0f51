// The writer's line operations on a script (see scripted_line.h), under the names the exchanges
// call.
#include "fuzz/scripted_line.h"

#include <deque>

#include "line/rsintv.h"

namespace {

struct Pending {
    uint64_t at;  // tick of arrival
    uint8_t byte;
    bool stale;
};

std::deque<Pending> g_arrivals;  // in order of arrival
std::deque<uint8_t> g_queued;    // sndstart's queue, sent by txflash
ScriptedLineLog g_log;

// One tick of the fast timer: the counters, and the write-mode request while DEF is 0.
void tick()
{
    ++g_log.ticks;
    if (!g_log.timer_running)
        return;
    cnt30sec.fetch_add(1);
    cnt30sec2.fetch_add(1);
    if (DEF.load() == 0)
        g_log.sent.push_back(0xD6);
}

bool arrived()
{
    return !g_arrivals.empty() && g_arrivals.front().at <= g_log.ticks;
}

}  // namespace

void scripted_line_reset(const std::vector<uint8_t>& stale, const std::vector<ScriptedReply>& replies)
{
    g_arrivals.clear();
    g_queued.clear();
    g_log = ScriptedLineLog{};
    cnt30sec = 0;
    cnt30sec2 = 0;
    for (uint8_t b : stale)
        g_arrivals.push_back({0, b, true});
    uint64_t at = 1;  // what came at tick 0 came before the exchange: its flush drops it
    for (const ScriptedReply& r : replies) {
        at += r.after_ticks;
        g_arrivals.push_back({at, r.byte, false});
    }
}

const ScriptedLineLog& scripted_line_log()
{
    return g_log;
}

std::atomic<uint32_t> cnt30sec{0};
std::atomic<uint32_t> cnt30sec2{0};
std::atomic<isr_t> old_08{nullptr};

int16_t pc_v_rsinit()
{
    return 0;
}
void pc_v_rsstop() {}
void new_08()
{
    tick();
}

int16_t rxcheck()
{
    if (arrived())
        return 1;
    tick();
    return 0;
}

int16_t rxreceive()
{
    if (!arrived())
        return 0;
    const Pending p = g_arrivals.front();
    g_arrivals.pop_front();
    ++(p.stale ? g_log.stale_taken : g_log.replies_taken);
    return p.byte;
}

void rxflush()
{
    while (arrived())
        g_arrivals.pop_front();
}

int16_t sndstart(uint8_t c)
{
    g_queued.push_back(c);
    return 1;
}

void txflash()
{
    for (uint8_t c : g_queued)
        g_log.sent.push_back(c);
    g_queued.clear();
}

void timer_start()
{
    g_log.timer_running = true;
}
void timer_stop()
{
    g_log.timer_running = false;
}
