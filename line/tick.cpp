// The fast tick: counter 0 of the 8254 at 1229 counts (1.0300 ms) on vector 08h while an
// exchange waits; every 53rd tick goes on to the handler found there, so the time of day runs.
#include "line/rsintv.h"
#include "platform/ports.h"

namespace {
constexpr uint16_t kPitCounter0 = 0x40;
constexpr uint16_t kPitControl = 0x43;
constexpr uint8_t kCounter0Mode3Binary = 0x36;
constexpr uint8_t kFastLow = 0xCD, kFastHigh = 0x04;  // 1229
constexpr uint16_t kChainCount = 53;
constexpr int kTimerVector = 0x08;

uint16_t clock_count;  // touched by new_08 only
}  // namespace

std::atomic<uint32_t> cnt30sec{0};
std::atomic<uint32_t> cnt30sec2{0};
std::atomic<isr_t> old_08{nullptr};

void timer_start()
{
    old_08 = getvect(kTimerVector);
    setvect(kTimerVector, new_08);
    outp(kPicMask, inp(kPicMask) & ~kPicIrq0Bit);
    outp(kPitControl, kCounter0Mode3Binary);
    outp(kPitCounter0, kFastLow);
    outp(kPitCounter0, kFastHigh);
}

void timer_stop()
{
    outp(kPitControl, kCounter0Mode3Binary);
    outp(kPitCounter0, 0x00);
    outp(kPitCounter0, 0x00);
    // Before the first timer_start there is no previous handler to put back.
    if (const isr_t previous = old_08.load())
        setvect(kTimerVector, previous);
}

void new_08()
{
    cnt30sec.fetch_add(1);
    cnt30sec2.fetch_add(1);
    if (DEF.load() == 0)
        tick_send(C_WMODE);
    if (++clock_count == kChainCount) {
        if (const isr_t previous = old_08.load())
            previous();  // it acknowledges the controller for this tick
        else
            outp(kPicCommand, kPicEoi);
        clock_count = 0;
    } else {
        outp(kPicCommand, kPicEoi);
    }
}
