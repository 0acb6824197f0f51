#pragma once
// Waiting in tests for something another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace fwtest {

// Polls `done` every millisecond until it holds or `timeout` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fwtest
