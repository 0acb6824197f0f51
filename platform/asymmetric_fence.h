#pragma once
// A full barrier split between a side that runs hot and a side that runs rarely. Where one side
// stores A then loads B and the other stores B then loads A, each needs a full barrier between
// its store and its load, or both may read the old values. Here the hot side only keeps the
// compiler from reordering, and the rare side makes every running thread of the process pass a
// full barrier (the kernel's membarrier). Where the kernel cannot do that, both sides pay a
// plain full barrier.
#include <atomic>

namespace asymmetric_fence_detail {
extern std::atomic<bool> heavy_side_works;
}

// Sets the kernel up for the heavy side; must run before either side is used.
void asymmetric_fence_init();

inline void asymmetric_fence_light()
{
    if (asymmetric_fence_detail::heavy_side_works.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void asymmetric_fence_heavy();
