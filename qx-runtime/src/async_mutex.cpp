#include "qx/rt/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qx::rt {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    for (;;) {
        if (auto g = try_lock()) co_return std::move(*g);
        State* s = state_.get();
        co_await detail::async_wait_until(state_, s->mutex, s->waiters, [s] { return !s->locked; },
                                          boost::asio::use_awaitable);
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

void AsyncMutex::unlock() {
    // Every waiter retries: waking only one could hand the turn to a task that is being
    // cancelled and leave the others asleep.
    detail::TakenWaiters woken;
    std::lock_guard lock(state_->mutex);
    state_->locked = false;
    woken = state_->waiters.take_all();
}

}  // namespace qx::rt
