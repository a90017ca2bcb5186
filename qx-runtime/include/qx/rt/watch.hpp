#pragma once

// A versioned value with one sender and any number of receivers. Each send stores the
// value and bumps the version; each receiver remembers the version it has seen, and
// `changed()` waits for a newer one. Receivers see the latest value only: versions in
// between may be skipped. Thread-safe.
//
//     auto [tx, rx] = rt::Watch<Status>::channel(Status::idle);
//     tx.send_if_changed(Status::live);         // stored and announced only if different
//     while (co_await rx.changed()) {           // false once the sender is gone
//         show(rx.borrow_and_update());
//     }

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;                     // guarded by mutex
    // Bumped by every announced change, under mutex; read without it by has_changed.
    std::atomic<std::uint64_t> version{1};
    bool sender_gone = false;    // guarded by mutex
    WaitList waiters;            // guarded by mutex
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // A copy of the current value (does not mark it seen).
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the current value, marked seen.
    [[nodiscard]] T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // Whether a version newer than the one seen is there.
    [[nodiscard]] bool has_changed() const {
        // No lock: a task looks on every tick, mostly in vain; the bump is made under the
        // lock together with the value, which is then read under it.
        return state_->version.load(std::memory_order_acquire) != seen_;
    }
    // Waits for a version newer than the one seen and marks it seen: true; false when
    // the sender is gone and nothing new is there. Throws system_error(operation_aborted)
    // when cancelled.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            if (auto r = try_changed()) co_return *r;
            co_await wait_ready(boost::asio::use_awaitable);
        }
    }
    // Without waiting: true (a newer version, now seen), false (sender gone), nullopt.
    std::optional<bool> try_changed() {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        if (state_->sender_gone) return false;
        return std::nullopt;
    }
    // Completes when try_changed would answer; signature void(error_code).
    template <class CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        auto* s = state_.get();
        const std::uint64_t seen = seen_;
        return detail::async_wait_until(state_, s->mutex, s->waiters,
                                        [s, seen] { return s->version != seen || s->sender_gone; },
                                        std::forward<CompletionToken>(token));
    }

private:
    template <class>
    friend class WatchSender;
    template <class>
    friend struct Watch;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    // Receivers waiting in changed() then get false.
    ~WatchSender() { drop(); }

    // Stores `value` and announces it, changed or not.
    void send(T value) {
        send_if_modified([&](T& v) {
            v = std::move(value);
            return true;
        });
    }
    // Stores and announces `value` only when it differs from the current one; true then.
    bool send_if_changed(T value) {
        return send_if_modified([&](T& v) {
            if (v == value) return false;
            v = std::move(value);
            return true;
        });
    }
    // Calls `modify(T&)` under the lock; announces a new version only when it returns true.
    template <class F>
    bool send_if_modified(F&& modify) {
        detail::TakenWaiters woken;
        std::lock_guard lock(state_->mutex);
        if (!std::forward<F>(modify)(state_->value)) return false;
        ++state_->version;
        woken = state_->waiters.take_all();
        return true;
    }
    // A copy of the current value.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A new receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

private:
    template <class>
    friend struct Watch;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    void drop() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        detail::TakenWaiters woken;
        std::lock_guard lock(s->mutex);
        s->sender_gone = true;
        woken = s->waiters.take_all();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct Watch {
    using Sender = WatchSender<T>;
    using Receiver = WatchReceiver<T>;
    // A watch holding `initial`; the receiver has seen it.
    static std::pair<Sender, Receiver> channel(T initial) {
        auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
        return {Sender(s), Receiver(s, s->version)};
    }
};

// A select branch ready on a newer version (true) or a gone sender (false).
template <class T>
class ChangedBranch {
public:
    using result_type = bool;
    explicit ChangedBranch(WatchReceiver<T>& rx) : rx_(&rx) {}
    std::optional<bool> poll() { return rx_->try_changed(); }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return rx_->wait_ready(std::forward<CompletionToken>(token));
    }

private:
    WatchReceiver<T>* rx_;
};

template <class T>
[[nodiscard]] ChangedBranch<T> on_changed(WatchReceiver<T>& rx) {
    return ChangedBranch<T>(rx);
}

}  // namespace qx::rt
