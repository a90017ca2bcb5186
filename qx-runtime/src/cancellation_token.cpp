/*
 * Cancellation spreads down a tree of shared states: each parent refers weakly to its children,
 * and cancelling marks a state once, takes its waiters, then recurses into the children still
 * alive.
 */
#include "qx/rt/cancellation_token.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qx::rt {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> children;
    {
        // Declared before the lock, so it is destroyed after the mutex is released.
        detail::TakenWaiters woken;
        std::lock_guard lock(s->mutex);
        if (s->cancelled.load(std::memory_order_relaxed)) return;
        s->cancelled.store(true, std::memory_order_release);
        woken = s->waiters.take_all();
        // The flag and this list change under one mutex, so a concurrent child() is either in the
        // swapped list or sees the flag and starts cancelled.
        children.swap(s->children);
    }
    // Children are cancelled with no lock of the parent held.
    for (auto& weak : children) {
        if (auto child = weak.lock()) cancel_state(child);
    }
}

CancellationToken CancellationToken::child() const {
    auto c = std::make_shared<State>();
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        c->cancelled.store(true, std::memory_order_release);
    } else {
        // Forget children that are gone before the list grows.
        auto& list = state_->children;
        // True at sizes 8, 16, 32 and so on (16 & 15 is 0, 12 & 11 is 8), so most additions skip
        // the sweep.
        if (list.size() >= 8 && (list.size() & (list.size() - 1)) == 0) {
            std::erase_if(list, [](const std::weak_ptr<State>& w) { return w.expired(); });
        }
        list.push_back(c);
    }
    return CancellationToken(std::move(c));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    if (is_cancelled()) co_return;
    co_await async_wait(boost::asio::use_awaitable);
}

CancelOnDrop CancellationToken::drop_guard() const { return CancelOnDrop(*this); }

}  // namespace qx::rt
