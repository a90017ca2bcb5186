#pragma once

// A single reply from one task to another: the sender sends at most once; the receiver
// gets the value, or nullopt when the sender was dropped without sending. Thread-safe.
//
//     auto [reply_tx, reply_rx] = rt::Oneshot<Status>::channel();
//     queue.try_send(Request{std::move(reply_tx)});
//     if (auto status = co_await reply_rx.recv()) use(*status);
//     else { /* the worker dropped the request */ }

#include <expected>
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
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;        // guarded by mutex
    bool sender_done = false;      // sent or dropped; guarded by mutex
    bool receiver_gone = false;    // guarded by mutex
    WaitList waiters;              // guarded by mutex
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { drop(); }

    // Delivers `value`; hands it back when the receiver is gone (or it was sent before).
    std::expected<void, T> send(T value) {
        auto s = std::exchange(state_, nullptr);
        if (!s) return std::unexpected(std::move(value));
        detail::TakenWaiters woken;
        std::lock_guard lock(s->mutex);
        s->sender_done = true;
        woken = s->waiters.take_all();
        if (s->receiver_gone) return std::unexpected(std::move(value));
        s->value.emplace(std::move(value));
        return {};
    }
    // Whether the receiver is gone.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class>
    friend struct Oneshot;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        detail::TakenWaiters woken;
        std::lock_guard lock(s->mutex);
        s->sender_done = true;
        woken = s->waiters.take_all();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value, or nullopt when the sender was dropped without sending. Throws
    // system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto r = poll()) co_return std::move(*r);
            co_await wait_ready(boost::asio::use_awaitable);
        }
    }
    // Without waiting: the outcome when there is one, else nullopt.
    std::optional<std::optional<T>> poll() {
        std::lock_guard lock(state_->mutex);
        if (!state_->sender_done) return std::nullopt;
        return std::optional<std::optional<T>>(std::exchange(state_->value, std::nullopt));
    }
    template <class CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        auto* s = state_.get();
        return detail::async_wait_until(state_, s->mutex, s->waiters, [s] { return s->sender_done; },
                                        std::forward<CompletionToken>(token));
    }

private:
    template <class>
    friend struct Oneshot;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
    using Sender = OneshotSender<T>;
    using Receiver = OneshotReceiver<T>;
    static std::pair<Sender, Receiver> channel() {
        auto s = std::make_shared<detail::OneshotState<T>>();
        return {Sender(s), Receiver(s)};
    }
};

// A select branch with the oneshot's outcome (nullopt: sender dropped).
template <class T>
class OneshotBranch {
public:
    using result_type = std::optional<T>;
    explicit OneshotBranch(OneshotReceiver<T>& rx) : rx_(&rx) {}
    std::optional<result_type> poll() { return rx_->poll(); }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return rx_->wait_ready(std::forward<CompletionToken>(token));
    }

private:
    OneshotReceiver<T>* rx_;
};

template <class T>
[[nodiscard]] OneshotBranch<T> on_reply(OneshotReceiver<T>& rx) {
    return OneshotBranch<T>(rx);
}

}  // namespace qx::rt
