#pragma once

// A multi-producer, single-consumer queue, bounded or unbounded, safe to use from any
// thread: senders may live on audio threads, the blocking pool or other executors.
//
// Close rules:
//   - the queue closes for the receiver when the last sender is gone: `recv` then
//     returns what is still queued and, once empty, nullopt;
//   - the receiver's `close()` or destruction closes it for senders: `try_send` and
//     `send` then fail with `closed` and hand the value back; `close()` keeps the queued
//     values receivable, destruction drops them.
// Every wait honours Asio per-operation cancellation and takes nothing when cancelled,
// so a `recv` that loses a select (or an `||`) leaves the queue as it was.
//
//     auto [tx, rx] = rt::Mpsc<Chunk>::bounded(100);
//     if (auto r = tx.try_send(chunk); !r && r.error().is_full()) ++dropped;   // audio thread
//     while (auto chunk = co_await rx.recv()) {                               // consumer task
//         handle(*chunk);
//     }                                                                       // all senders gone

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/rt/detail/ring_queue.hpp"
#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

enum class TrySendErrorKind { full, closed };

// A value that `try_send` did not queue, handed back.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
    [[nodiscard]] bool is_full() const { return kind == TrySendErrorKind::full; }
    [[nodiscard]] bool is_closed() const { return kind == TrySendErrorKind::closed; }
};

// A value that `send` could not queue because the receiver is gone, handed back.
template <class T>
struct SendError {
    T value;
};

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct MpscState {
    explicit MpscState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;            // items; max() when unbounded
    RingQueue<T> queue;                    // guarded by mutex; never shrinks
    std::size_t senders = 1;               // live sender handles; guarded by mutex
    bool receiver_closed = false;          // receiver closed or gone; guarded by mutex
    WaitList recv_waiters;                 // guarded by mutex
    WaitList send_waiters;                 // senders waiting for room; guarded by mutex
    WaitList close_waiters;                // senders waiting for the receiver to close; guarded by mutex
    std::condition_variable blocking_cv;   // for blocking_recv
    std::size_t blocking_receivers = 0;    // guarded by mutex

    // recv_ready() as of the last change, readable without the lock: a receiver that
    // finds it false has nothing to take (a change racing with it may not be seen, as if
    // the look had come first). Stored under mutex at every change of what it covers.
    std::atomic<bool> ready_hint{false};

    // Whether a receive would not wait (an item, or closed).
    bool recv_ready() const { return !queue.empty() || senders == 0 || receiver_closed; }
    // With mutex held, after a change of the queue, the senders or the close flag.
    void changed() { ready_hint.store(recv_ready(), std::memory_order_release); }
    // Whether a send would not wait (room, or closed).
    bool send_ready() const { return receiver_closed || queue.size() < capacity; }
};

}  // namespace detail

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
public:
    // An empty handle (sends fail as closed).
    MpscSender() = default;
    // Copies are further senders of the same queue.
    MpscSender(const MpscSender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    MpscSender(MpscSender&& o) noexcept = default;
    MpscSender& operator=(MpscSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~MpscSender() { reset(); }

    // Drops this sender now; the queue closes for the receiver if it was the last one.
    void reset() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        detail::TakenWaiters woken;
        bool closed = false;
        {
            std::lock_guard lock(s->mutex);
            closed = --s->senders == 0;
            if (closed) {
                s->changed();
                woken = s->recv_waiters.take_all();
            }
        }
        if (closed) s->blocking_cv.notify_all();
    }

    // Queues `value` unless the queue is full or closed; hands it back then.
    std::expected<void, TrySendError<T>> try_send(T value) {
        auto* s = state_.get();
        if (s == nullptr) return std::unexpected(TrySendError<T>{TrySendErrorKind::closed, std::move(value)});
        detail::TakenWaiters woken;
        bool notify_blocking = false;
        {
            std::lock_guard lock(s->mutex);
            if (s->receiver_closed) {
                return std::unexpected(TrySendError<T>{TrySendErrorKind::closed, std::move(value)});
            }
            if (s->queue.size() >= s->capacity) {
                return std::unexpected(TrySendError<T>{TrySendErrorKind::full, std::move(value)});
            }
            s->queue.push_back(std::move(value));
            s->changed();
            if (!s->recv_waiters.empty()) woken = s->recv_waiters.take_all();
            notify_blocking = s->blocking_receivers > 0;
        }
        if (notify_blocking) s->blocking_cv.notify_one();
        return {};
    }

    // Queues `value`, waiting while the queue is full. Hands the value back when the
    // receiver is gone. Throws system_error(operation_aborted) when cancelled (the value
    // is dropped then).
    boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
        for (;;) {
            auto r = try_send(std::move(value));
            if (r) co_return std::expected<void, SendError<T>>{};
            if (r.error().is_closed()) co_return std::unexpected(SendError<T>{std::move(r.error().value)});
            value = std::move(r.error().value);
            co_await wait_room(boost::asio::use_awaitable);
        }
    }

    // Completes when a send would not wait (there is room, or the queue is closed);
    // signature void(error_code). A select branch building block.
    template <class CompletionToken>
    auto wait_room(CompletionToken&& token) {
        auto* s = state_.get();
        return detail::async_wait_until(state_, s->mutex, s->send_waiters, [s] { return s->send_ready(); },
                                        std::forward<CompletionToken>(token));
    }

    // Completes when the receiver is gone or closed; signature void(error_code). Items
    // taken by the receiver do not wake it. A select branch building block; the handle
    // must not be empty.
    template <class CompletionToken>
    auto wait_closed(CompletionToken&& token) {
        auto* s = state_.get();
        return detail::async_wait_until(state_, s->mutex, s->close_waiters, [s] { return s->receiver_closed; },
                                        std::forward<CompletionToken>(token));
    }

    // Whether the receiver is gone or closed (or this handle is empty).
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }
    // Whether a try_send would find room now.
    [[nodiscard]] bool has_room() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size() < state_->capacity;
    }
    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

private:
    template <class>
    friend struct Mpsc;
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
public:
    MpscReceiver() = default;
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    MpscReceiver(const MpscReceiver&) = delete;
    MpscReceiver& operator=(const MpscReceiver&) = delete;
    // Closes the queue for senders and drops what is queued.
    ~MpscReceiver() { drop(); }

    // The next value; nullopt once the queue is closed and empty. Throws
    // system_error(operation_aborted) when cancelled, having taken nothing.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == TryRecvError::closed) co_return std::nullopt;
            co_await wait_ready(boost::asio::use_awaitable);
        }
    }

    // The next value without waiting; `empty` or `closed` (closed and empty) otherwise.
    std::expected<T, TryRecvError> try_recv() {
        auto* s = state_.get();
        if (s == nullptr) return std::unexpected(TryRecvError::closed);
        // Nothing queued and still open: no need for the lock (a polling task looks on
        // every wake-up, mostly in vain).
        if (!s->ready_hint.load(std::memory_order_acquire)) return std::unexpected(TryRecvError::empty);
        detail::TakenWaiters woken;
        std::unique_lock lock(s->mutex);
        if (s->queue.empty()) {
            return std::unexpected(s->senders == 0 || s->receiver_closed ? TryRecvError::closed : TryRecvError::empty);
        }
        T value = std::move(s->queue.front());
        s->queue.pop_front();
        s->changed();
        if (!s->send_waiters.empty()) woken = s->send_waiters.take_all();
        lock.unlock();
        return value;
    }

    // Waits on the calling plain thread for the next value; nullopt once closed and
    // empty. Never call it on an executor's thread.
    std::optional<T> blocking_recv() {
        auto* s = state_.get();
        if (s == nullptr) return std::nullopt;
        detail::TakenWaiters woken;
        std::unique_lock lock(s->mutex);
        ++s->blocking_receivers;
        s->blocking_cv.wait(lock, [s] { return s->recv_ready(); });
        --s->blocking_receivers;
        if (s->queue.empty()) return std::nullopt;
        T value = std::move(s->queue.front());
        s->queue.pop_front();
        s->changed();
        if (!s->send_waiters.empty()) woken = s->send_waiters.take_all();
        lock.unlock();
        return std::optional<T>(std::move(value));
    }

    // Closes the queue for senders; what is queued stays receivable.
    void close() {
        auto* s = state_.get();
        if (s == nullptr) return;
        detail::TakenWaiters woken;
        detail::TakenWaiters woken_closed;
        std::lock_guard lock(s->mutex);
        s->receiver_closed = true;
        s->changed();
        woken = s->send_waiters.take_all();
        woken_closed = s->close_waiters.take_all();
    }

    // Completes when a receive would not wait (a value, or closed); signature
    // void(error_code). A select branch building block.
    template <class CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        auto* s = state_.get();
        return detail::async_wait_until(state_, s->mutex, s->recv_waiters, [s] { return s->recv_ready(); },
                                        std::forward<CompletionToken>(token));
    }

    // The number of queued values.
    [[nodiscard]] std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }
    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

private:
    template <class>
    friend struct Mpsc;
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}

    void drop() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        detail::RingQueue<T> dropped;  // destroyed after the lock is released
        detail::TakenWaiters woken;
        detail::TakenWaiters woken_closed;
        std::lock_guard lock(s->mutex);
        s->receiver_closed = true;
        dropped.swap(s->queue);
        s->changed();
        woken = s->send_waiters.take_all();
        woken_closed = s->close_waiters.take_all();
    }

    std::shared_ptr<detail::MpscState<T>> state_;
};

// Creates queues: `auto [tx, rx] = Mpsc<T>::bounded(32);`.
template <class T>
struct Mpsc {
    using Sender = MpscSender<T>;
    using Receiver = MpscReceiver<T>;

    // A queue holding at most `capacity` values (at least 1).
    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        auto s = std::make_shared<detail::MpscState<T>>(capacity == 0 ? 1 : capacity);
        return {Sender(s), Receiver(s)};
    }
    // A queue without a limit.
    static std::pair<Sender, Receiver> unbounded() {
        auto s = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
        return {Sender(s), Receiver(s)};
    }
};

// A select branch that takes the next value: result nullopt once closed and empty.
template <class T>
class RecvBranch {
public:
    using result_type = std::optional<T>;
    explicit RecvBranch(MpscReceiver<T>& rx) : rx_(&rx) {}
    std::optional<result_type> poll() {
        auto r = rx_->try_recv();
        if (r) return result_type(std::move(*r));
        if (r.error() == TryRecvError::closed) return result_type(std::nullopt);
        return std::nullopt;
    }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return rx_->wait_ready(std::forward<CompletionToken>(token));
    }

private:
    MpscReceiver<T>* rx_;
};

// A select branch that is ready when a send would not wait (room, or closed); it
// takes nothing, the caller sends next.
template <class T>
class RoomBranch {
public:
    struct Room {};
    using result_type = Room;
    explicit RoomBranch(MpscSender<T>& tx) : tx_(&tx) {}
    std::optional<Room> poll() {
        return tx_->has_room() || tx_->is_closed() ? std::optional<Room>(Room{}) : std::nullopt;
    }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return tx_->wait_room(std::forward<CompletionToken>(token));
    }

private:
    MpscSender<T>* tx_;
};

// A select branch that is ready once the receiver is gone or closed (an empty handle is
// closed at once); it takes nothing.
template <class T>
class ClosedBranch {
public:
    struct Closed {};
    using result_type = Closed;
    explicit ClosedBranch(MpscSender<T>& tx) : tx_(&tx) {}
    std::optional<Closed> poll() { return tx_->is_closed() ? std::optional<Closed>(Closed{}) : std::nullopt; }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return tx_->wait_closed(std::forward<CompletionToken>(token));
    }

private:
    MpscSender<T>* tx_;
};

template <class T>
[[nodiscard]] RecvBranch<T> on_recv(MpscReceiver<T>& rx) {
    return RecvBranch<T>(rx);
}
template <class T>
[[nodiscard]] RoomBranch<T> on_room(MpscSender<T>& tx) {
    return RoomBranch<T>(tx);
}
template <class T>
[[nodiscard]] ClosedBranch<T> on_closed(MpscSender<T>& tx) {
    return ClosedBranch<T>(tx);
}

}  // namespace qx::rt
