#pragma once

// A mutex for tasks: `lock()` waits without blocking the thread, and the guard may be
// held across co_await (unlike a std::mutex). Waiters are woken in arrival order and
// retry; a cancelled lock() takes nothing.
//
//     rt::AsyncMutex lifecycle;
//     auto held = co_await lifecycle.lock();     // released when `held` goes away

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        // Releases the mutex early.
        void unlock() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the mutex is free and takes it. Throws system_error(operation_aborted)
    // when cancelled.
    boost::asio::awaitable<Guard> lock();
    // Takes the mutex when it is free.
    std::optional<Guard> try_lock();
    [[nodiscard]] bool is_locked() const;

private:
    void unlock();
    struct State {
        mutable std::mutex mutex;
        bool locked = false;          // guarded by mutex
        detail::WaitList waiters;     // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace qx::rt
