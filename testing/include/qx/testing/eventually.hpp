#pragma once

#include <chrono>
#include <thread>

namespace qx::testing {

// Waits in real time (for threads that run on it, such as a fake backend's) until `done`
// holds; gives up after `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qx::testing
