/*
 * Init asks the kernel which membarrier commands it has and registers the process, then sets the
 * one flag by which the light side drops its hardware fence and the heavy side adds the system
 * call.
 */
#include "platform/asymmetric_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace asymmetric_fence_detail {
std::atomic<bool> heavy_side_works{false};
}

namespace {
long membarrier(int command)
{
    return syscall(SYS_membarrier, command, 0, 0);
}
}  // namespace

void asymmetric_fence_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const long commands = membarrier(MEMBARRIER_CMD_QUERY);
        // A failed query returns -1, which has every bit set, so the sign is tested before the
        // mask.
        if (commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
            membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
            asymmetric_fence_detail::heavy_side_works.store(true);
    });
}

void asymmetric_fence_heavy()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asymmetric_fence_detail::heavy_side_works.load(std::memory_order_relaxed))
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}
