#pragma once

// A shared cancellation flag that tasks watch. Copies share one flag; `child()` makes
// a token that is cancelled with its parent (and on its own) without cancelling the
// parent; a child of an already cancelled token starts cancelled. Cancelling is
// idempotent and may happen from any thread.
//
//     rt::CancellationToken session = engine_token.child();
//     auto guard = session.drop_guard();          // the session ends when this task does
//     while (!session.is_cancelled()) {
//         auto r = co_await rt::select(rt::fair, rt::on_cancel(session), rt::on_recv(rx));
//         if (r.index() == 0) break;              // cancelled
//         ...
//     }
//     co_await session.cancelled();               // or wait for it directly

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

class CancelOnDrop;

class CancellationToken {
public:
    // A new root token, not cancelled.
    CancellationToken();
    // Copies share the flag. There is no move: a token is never left empty.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;

    // Cancels this token and all its children; later calls do nothing.
    void cancel() const;
    [[nodiscard]] bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

    // A token cancelled together with this one; starts cancelled when this one is.
    [[nodiscard]] CancellationToken child() const;

    // Completes once the token is cancelled (at once when it already is). Throws
    // system_error(operation_aborted) when the wait itself is cancelled.
    [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

    // The same wait for any completion token; signature void(error_code).
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) const {
        State* s = state_.get();
        return detail::async_wait_until(state_, s->mutex, s->waiters, [s] { return s->cancelled.load(); },
                                        std::forward<CompletionToken>(token));
    }

    // A guard that cancels this token when it is destroyed (unless disarmed).
    [[nodiscard]] CancelOnDrop drop_guard() const;

    // Whether both share one flag.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::mutex mutex;
        std::atomic<bool> cancelled{false};               // set once, under mutex
        detail::WaitList waiters;                         // guarded by mutex
        std::vector<std::weak_ptr<State>> children;       // guarded by mutex
    };
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    static void cancel_state(const std::shared_ptr<State>& s);

    std::shared_ptr<State> state_;
};

// Cancels its token when destroyed. Movable, not copyable.
class [[nodiscard]] CancelOnDrop {
public:
    explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)) {}
    CancelOnDrop(CancelOnDrop&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
    CancelOnDrop& operator=(CancelOnDrop&& o) noexcept {
        if (this != &o) {
            if (token_) token_->cancel();
            token_ = std::exchange(o.token_, std::nullopt);
        }
        return *this;
    }
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop() {
        if (token_) token_->cancel();
    }

    // Gives the token back without cancelling it.
    CancellationToken disarm() { return *std::exchange(token_, std::nullopt); }

private:
    std::optional<CancellationToken> token_;
};

// A select branch (select.hpp) that is ready once `token` is cancelled.
class CancelBranch {
public:
    struct Cancelled {};
    using result_type = Cancelled;

    explicit CancelBranch(CancellationToken token) : token_(std::move(token)) {}
    std::optional<Cancelled> poll() { return token_.is_cancelled() ? std::optional<Cancelled>(Cancelled{}) : std::nullopt; }
    template <class CompletionToken>
    auto wait(CompletionToken&& t) {
        return token_.async_wait(std::forward<CompletionToken>(t));
    }

private:
    CancellationToken token_;
};

[[nodiscard]] inline CancelBranch on_cancel(const CancellationToken& token) { return CancelBranch(token); }

}  // namespace qx::rt
