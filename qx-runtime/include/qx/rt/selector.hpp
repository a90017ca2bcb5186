#pragma once

// `select` for a loop that waits on the same branches again and again (a task's
// cancellation, its queue and its tick). The branches are given once; each call polls
// them exactly as `select` does (fair: from a start that moves on by one at every call;
// biased: in order) and returns the first ready one. When none is ready it waits, but
// the waits it starts stay armed across calls: a wake-up by one branch leaves the
// others parked where they are, and the next call starts again only the waits that
// have ended. A waiting call thus costs one wake-up, where `select` would start every
// wait afresh and cancel the losers each time.
//
//     rt::Interval tick(clock, 20ms, rt::MissedTick::skip);
//     rt::Selector next(rt::fair, rt::on_cancel(token), rt::on_recv(events), rt::on_tick(tick));
//     for (;;) {
//         auto r = co_await next();
//         ...
//     }
//
// A branch whose handling never waits can be handled at its wake-up instead: while the
// call is parked, `handle_at_wake<I>(f)` runs `f(value)` on the task's executor right
// where branch I's wait ends (a tick's timer), or in a handler posted there when it ends
// elsewhere (a sender's queue), without resuming the call; the call stays parked unless
// `f` returns false (then the call resumes and returns the value as if it had polled it;
// an exception from `f` is thrown from the call). What a wake-up finds is the same
// either way: the call is parked only while no other branch was ready, and a branch that
// becomes ready meanwhile still takes the call out as usual.
//
//     next.handle_at_wake<2>([&](rt::Instant) { return tick_without_waiting(); });
//
// A selector runs on a serialising executor only: its task runs on a strand (a task
// set's tasks do; see detail/serialising.hpp for what the kit can tell, and why an
// io_context run by one thread needs a strand over it too). The first call refuses any
// other executor with std::logic_error, as does a later call from an executor other
// than the first call's, and a call made while another call of the same selector is
// still waiting (two tasks, or two sides of `||`, sharing one selector). On the strand,
// the handling at a wake-up runs only while the call is parked and never beside the
// task's code, nor two handlings beside each other, so `f` may touch the task's state
// as the task's code does; a wake-up by another branch during a handling takes the
// call out, and it resumes once the handling is done.
//
// What may come from another thread: only the wake-ups of the branches' waits (a
// sender's queue, a token cancelled, a watch value changed, from any thread, at any
// time, the selector's end included). Everything else comes on the task's executor:
// every call, `handle_at_wake`, the selector's end, and the per-operation cancellation
// of a call (Asio's cancellation signals are not thread-safe: `||`, co_spawn's bound
// signal and a task set's abort all emit on the task's executor).
//
// A wait left armed must stay a fair "look again": the moment its branch may become
// ready must never move earlier than when the wait started (true of tokens, queues,
// watch values and intervals, whose next tick only moves on; not of a deadline branch
// whose deadline is changed, nor of a switched-off branch that is switched on). A
// wake-up that turns out to be early costs one more poll.
//
// A call honours per-operation cancellation (it throws system_error(operation_aborted)
// and takes nothing). The selector is used by one task at a time; destroying it ends
// the waits still armed. A wake-up costs no more than it must: a branch wait that ends
// on the task's executor (a tick's timer) resumes the waiting call right there, and a
// waker elsewhere (a sender on another thread) only notes the wake-up and hands the
// call to the task's executor. The call parks in a place kept for the selector's whole
// life, so that a wait allocates nothing. The end of a branch's wait is noted under the
// selector's lock, so wake-ups may run on any thread at once; a wait is started only on
// the task's executor (by the call, or by the handling at a wake-up).

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/rt/detail/serialising.hpp"
#include "qx/rt/detail/wait_list.hpp"
#include "qx/rt/select.hpp"

namespace qx::rt {

namespace detail {

// The handler of a selector's parked call.
using ParkedCall = boost::asio::async_result<boost::asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

// The selector's side of a branch handled at its wake-up (see handle_at_wake).
class AtWake {
public:
    // Takes and handles the branch's value, on the task's executor, with the call parked;
    // true when the call may stay parked (the waits that had ended have started again),
    // false when the call is to resume and find the value.
    virtual bool run() = 0;

protected:
    ~AtWake() = default;
};

// What the armed waits of one selector share with it. Its lock is the parking spot's.
template <std::size_t N>
struct SelectorState : std::enable_shared_from_this<SelectorState<N>> {
    SelectorState() : spot(new ParkingSpot<ParkedCall>) {}
    SelectorState(const SelectorState&) = delete;
    SelectorState& operator=(const SelectorState&) = delete;
    ~SelectorState() { spot->destroy(); }

    static constexpr std::size_t kNone = N;

    ParkingSpot<ParkedCall>* spot;  // where the call parks; its mutex guards the fields below
    bool woken = false;             // a wait ended since the last look
    AtWake* at_wake = nullptr;      // the selector, while it handles a branch at its wake-up
    std::size_t at_wake_index = kNone;  // that branch
    // Branch i has a wait in flight: set without the lock on the task's executor as the
    // wait starts, cleared under the lock as the wait ends (on any thread).
    std::array<std::atomic<bool>, N> armed{};
    // Branch i's wait installs its canceller in signals[i] when it starts (only while
    // armed[i] is false, so never at the same time as the two uses below); the end of
    // the wait clears it and the selector's end emits it, both under the lock.
    std::array<boost::asio::cancellation_signal, N> signals;
    boost::asio::any_io_executor executor;  // the task's (a strand); set at the first call
    std::shared_ptr<ParkedSet> parked_set;  // of the executor's context; set at the first call

    std::mutex& mutex() { return spot->mutex; }

    // The parked call is taken out to look again; with none parked, the next call to
    // park looks again at once. With the lock held.
    [[nodiscard]] std::optional<ParkedCall> take_call() {
        auto call = spot->take();
        if (!call) woken = true;
        return call;
    }

    // What the end of a branch's wait, seen from any thread, leaves to its waker: the
    // parked call to deliver, or the branch to handle on the task's executor.
    struct Woken {
        std::optional<ParkedCall> call;
        bool handle_there = false;
    };
    [[nodiscard]] Woken woke(std::size_t i) {
        std::lock_guard lock(mutex());
        ended(i);
        if (handled_at_wake(i)) return Woken{std::nullopt, true};
        return Woken{take_call()};
    }

    // The end of branch i's wait on the task's executor: the branch is handled here
    // when the selector says so and the call is parked; otherwise, or when the handling
    // asks for it, the call is taken out.
    [[nodiscard]] std::optional<ParkedCall> woke_here(std::size_t i, boost::system::error_code ec) {
        std::unique_lock lock(mutex());
        ended(i);
        if (!ec && handled_at_wake(i)) return handle_here(lock);
        return take_call();
    }

    // On the task's executor, after a waker elsewhere left branch i to be handled here:
    // handled unless the call has looked at it meanwhile (the call is not parked, or
    // parked again with the branch's wait started anew); the call taken out when the
    // handling asks for it.
    [[nodiscard]] std::optional<ParkedCall> handle_left(std::size_t i) {
        std::unique_lock lock(mutex());
        if (armed[i].load(std::memory_order_relaxed) || !handled_at_wake(i)) return std::nullopt;
        return handle_here(lock);
    }

    // Leaves branch i to be handled on the task's executor (handle_left); from any
    // thread, with no lock held.
    void leave(std::size_t i) {
        spot->post_unless_gone(executor, [state = this->shared_from_this(), i] {
            if (auto call = state->handle_left(i)) (*call)(boost::system::error_code{});
        });
    }

    // The canceller of the parked call, on the task's executor: the call resumes with
    // operation_aborted, having taken nothing.
    void cancel_call() {
        std::optional<ParkedCall> call = spot->take_locked();
        if (call) spot->deliver(std::move(*call), boost::asio::error::operation_aborted);
    }

private:
    void ended(std::size_t i) {
        signals[i].slot().clear();  // a completed operation's canceller may point at freed memory
        armed[i].store(false, std::memory_order_release);
    }
    // Whether branch i is handled where its wait ended: it is the branch handled at its
    // wake-up, and the call is parked. With the lock held.
    [[nodiscard]] bool handled_at_wake(std::size_t i) const {
        return at_wake != nullptr && at_wake_index == i && spot->parked();
    }
    // Runs the handling with the call parked and the lock released (the strand keeps the
    // call's own code out meanwhile; a waker elsewhere may take the call out and hand it
    // to the strand, where it resumes after the handling). Then the call parks on, or is
    // taken out to resume here when the handling asks for it.
    std::optional<ParkedCall> handle_here(std::unique_lock<std::mutex>& lock) {
        AtWake* handler = at_wake;
        lock.unlock();
        const bool park_on = handler->run();
        if (park_on) return std::nullopt;
        lock.lock();
        return spot->take();
    }
};

// The canceller of a parked call (per-operation cancellation of the selector's call).
// Emitted on the task's executor while the call is in flight, so the state is alive; a
// call already taken out to resume is left alone.
template <std::size_t N>
struct CancelParkedCall {
    SelectorState<N>* state;
    void operator()(boost::asio::cancellation_type_t type) const {
        if (type != boost::asio::cancellation_type::none) state->cancel_call();
    }
};

// Parks the selector's call until a branch's wait ends; when one ended since the last
// look (while the waits were being started), the call looks again at once.
template <std::size_t N>
struct InitPark {
    SelectorState<N>* state;
    void operator()(ParkedCall h) const {
        ParkingSpot<ParkedCall>& spot = *state->spot;
        spot.join(state->parked_set);
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        {
            std::lock_guard lock(spot.mutex);
            if (!std::exchange(state->woken, false)) {
                if (slot.is_connected()) slot.template emplace<CancelParkedCall<N>>(CancelParkedCall<N>{state});
                spot.park(std::move(h));
                return;
            }
        }
        post_completion(std::move(h), boost::system::error_code{});
    }
};

// The completion handler of branch i's wait.
template <std::size_t N>
struct SelectorWake {
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    std::shared_ptr<SelectorState<N>> state;
    std::size_t index;

    executor_type get_executor() const noexcept { return state->executor; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signals[index].slot(); }
    const std::shared_ptr<ParkedSet>& parked_set() const noexcept { return state->parked_set; }
    // Run by the wait's own completion, at the top of a handler on the task's executor:
    // the branch is handled here, or the parked call resumes here.
    void operator()(boost::system::error_code ec) const {
        if (auto call = state->woke_here(index, ec)) (*call)(boost::system::error_code{});
    }
    // Run on the waker's stack, on any thread: the parked call, or the branch's handling
    // at its wake-up, goes to the task's executor.
    void wake_in_place(boost::system::error_code) const {
        auto woken = state->woke(index);
        if (woken.call) {
            state->spot->deliver(std::move(*woken.call), boost::system::error_code{});
        } else if (woken.handle_there) {
            state->leave(index);
        }
    }
};

}  // namespace detail

template <SelectBranch... B>
    requires(sizeof...(B) > 0)
class Selector final : private detail::AtWake {
public:
    using Result = std::variant<typename B::result_type...>;
    static constexpr std::size_t kBranches = sizeof...(B);

    explicit Selector(SelectMode mode, B... branches)
        : mode_(mode), branches_(std::move(branches)...), state_(std::make_shared<State>()) {}
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;
    // Ends the waits still armed, on the task's executor.
    ~Selector() {
        {
            std::lock_guard lock(state_->mutex());
            state_->at_wake = nullptr;
            state_->at_wake_index = State::kNone;
        }
        if (!state_->executor) return;
        boost::asio::post(state_->executor, [state = state_] {
            std::lock_guard lock(state->mutex());
            for (std::size_t i = 0; i < kBranches; ++i) {
                if (state->armed[i].load(std::memory_order_relaxed)) {
                    state->signals[i].emit(boost::asio::cancellation_type::all);
                }
            }
        });
    }

    // From now on branch I is handled at its wake-up by `handle(value&)` while the call
    // is parked (see the top of this file). `handle` must not wait; it returns true when
    // it has handled the value, false to have the call return it. Called by the task,
    // between calls.
    template <std::size_t I, class F>
    void handle_at_wake(F handle) {
        static_assert(I < kBranches);
        at_wake_run_ = [this, handle = std::move(handle)]() mutable -> bool {
            auto value = std::get<I>(branches_).poll();
            if (!value) return true;  // woken early: the wait starts again below
            bool handled = false;
            try {
                handled = handle(*value);
            } catch (...) {
                failure_ = std::current_exception();
                return false;
            }
            if (!handled) ready_.emplace(std::in_place_index<I>, std::move(*value));
            return handled;
        };
        std::lock_guard lock(state_->mutex());
        state_->at_wake = this;
        state_->at_wake_index = I;
    }

    // The first ready branch, waiting until one is. Refused (std::logic_error, before
    // anything is taken) off a strand, off the first call's executor, and while another
    // call of this selector is in flight.
    boost::asio::awaitable<Result> operator()() {
        namespace asio = boost::asio;
        constexpr auto seq = std::make_index_sequence<kBranches>{};
        State* s = state_.get();
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        if (!s->executor) {
            detail::require_serialising(ex, "qx::rt::Selector");
            s->executor = ex;
            s->parked_set = detail::ParkedRegistry::of(s->executor);
        } else if (ex != s->executor) {
            throw std::logic_error("qx::rt::Selector called from an executor other than its first call's");
        }
        if (in_call_) throw std::logic_error("qx::rt::Selector called while another of its calls waits");
        in_call_ = true;
        struct EndOfCall {
            bool& in_call;
            ~EndOfCall() { in_call = false; }
        } end_of_call{in_call_};
        const std::size_t start = mode_ == SelectMode::fair ? detail::next_fair_start() % kBranches : 0;
        for (;;) {
            // What a branch's handling at its wake-up left for the call.
            if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
            if (ready_) {
                Result r = std::move(*ready_);
                ready_.reset();
                co_return r;
            }
            if (auto r = detail::poll_from<Result>(branches_, start, seq)) co_return std::move(*r);
            arm(seq);
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
                detail::InitPark<kBranches>{s}, asio::use_awaitable);
        }
    }

private:
    using State = detail::SelectorState<kBranches>;

    bool run() override {
        const bool parked_on = at_wake_run_();
        if (parked_on) arm(std::make_index_sequence<kBranches>{});
        return parked_on;
    }

    // Starts the waits that are not in flight; by the call's owner. A wait that ends on
    // another thread meanwhile is either seen ended here (and started again) or, seen
    // in flight, notes its wake-up for the next look.
    template <std::size_t... I>
    void arm(std::index_sequence<I...>) {
        (arm_one<I>(), ...);
    }
    template <std::size_t I>
    void arm_one() {
        std::atomic<bool>& armed = state_->armed[I];
        if (armed.load(std::memory_order_acquire)) return;
        armed.store(true, std::memory_order_relaxed);
        std::get<I>(branches_).wait(detail::SelectorWake<kBranches>{state_, I});
    }

    SelectMode mode_;
    std::tuple<B...> branches_;
    std::shared_ptr<State> state_;
    // The handling of the branch handled at its wake-up; run by whoever owns the call.
    std::function<bool()> at_wake_run_;
    // Left by that handling for the call: the value it did not handle, or its exception.
    std::optional<Result> ready_;
    std::exception_ptr failure_;
    bool in_call_ = false;  // a call is in flight (on the task's executor)
};

}  // namespace qx::rt
