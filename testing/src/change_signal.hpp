#pragma once

// How a fake server lets a test thread wait for what its connection threads do: every
// change bumps a version and wakes the waiters, who check their condition again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qx::testing::detail {

class ChangeSignal {
public:
    // Something changed: wakes every waiter.
    void changed() {
        {
            std::lock_guard lock(mutex_);
            ++version_;
        }
        cv_.notify_all();
    }

    // Blocks until `pred` holds (checked at once and after every change) or `limit` of
    // real time passes; returns whether it holds. `pred` is called without the lock.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = version_;
            }
            if (pred()) return true;
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, end, [&] { return version_ != seen; })) return pred();
        }
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t version_ = 0;  // guarded by mutex_
};

}  // namespace qx::testing::detail
