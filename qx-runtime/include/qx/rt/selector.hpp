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
// call to the task's executor. The waits' cancellation slots are touched under the
// selector's lock, so wake-ups may run on any thread at once.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/rt/detail/wait_list.hpp"
#include "qx/rt/select.hpp"

namespace qx::rt {

namespace detail {

// What the armed waits of one selector share with it.
template <std::size_t N>
struct SelectorState {
    std::mutex mutex;
    bool woken = false;           // guarded by mutex; a wait ended since the last look
    std::array<bool, N> armed{};  // guarded by mutex; branch i has a wait in flight
    WaitList parked;              // guarded by mutex; the call waiting for a wake-up
    // Branch i's wait installs its canceller in signals[i] when it starts (only while
    // armed[i] is false, so never at the same time as the two uses below); the end of
    // the wait clears it and the selector's end emits it, both under mutex.
    std::array<boost::asio::cancellation_signal, N> signals;
    boost::asio::any_io_executor executor;  // the task's; set at the first call
    std::shared_ptr<ParkedSet> parked_set;  // of the executor's context; set at the first call

    // The end of branch i's wait, whatever its outcome: the parked call is taken out, to
    // look again.
    [[nodiscard]] TakenWaiters woke(std::size_t i) {
        std::lock_guard lock(mutex);
        signals[i].slot().clear();  // a completed operation's canceller may point at freed memory
        armed[i] = false;
        woken = true;
        return parked.take_all();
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
    // the parked call resumes here.
    void operator()(boost::system::error_code) const { state->woke(index).resume_here(); }
    // Run on the waker's stack, on any thread: the parked call goes to its executor.
    void wake_in_place(boost::system::error_code) const { (void)state->woke(index); }
};

}  // namespace detail

template <SelectBranch... B>
    requires(sizeof...(B) > 0)
class Selector {
public:
    using Result = std::variant<typename B::result_type...>;
    static constexpr std::size_t kBranches = sizeof...(B);

    explicit Selector(SelectMode mode, B... branches)
        : mode_(mode), branches_(std::move(branches)...), state_(std::make_shared<State>()) {}
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;
    // Ends the waits still armed, on the task's executor.
    ~Selector() {
        if (!state_->executor) return;
        boost::asio::post(state_->executor, [state = state_] {
            std::lock_guard lock(state->mutex);
            for (std::size_t i = 0; i < kBranches; ++i) {
                if (state->armed[i]) state->signals[i].emit(boost::asio::cancellation_type::all);
            }
        });
    }

    // The first ready branch, waiting until one is.
    boost::asio::awaitable<Result> operator()() {
        namespace asio = boost::asio;
        constexpr auto seq = std::make_index_sequence<kBranches>{};
        const std::size_t start = mode_ == SelectMode::fair ? detail::next_fair_start() % kBranches : 0;
        State* s = state_.get();
        if (!s->executor) {
            s->executor = co_await asio::this_coro::executor;
            s->parked_set = detail::ParkedRegistry::of(s->executor);
        }
        for (;;) {
            if (auto r = detail::poll_from<Result>(branches_, start, seq)) co_return std::move(*r);
            arm(seq);
            // A wait that ended while it was being started: look again at once.
            if (take_wake_up()) continue;
            std::shared_ptr<const void> owner = state_;
            auto woken = [s] { return s->woken; };
            auto parked = detail::async_wait_until(std::move(owner), s->mutex, s->parked, woken, asio::use_awaitable,
                                                   0, s->parked_set);
            co_await std::move(parked);
            (void)take_wake_up();
        }
    }

private:
    using State = detail::SelectorState<kBranches>;

    // Whether a wait ended since the last look; the next look starts from here.
    bool take_wake_up() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->woken, false);
    }

    // Starts the waits that are not in flight.
    template <std::size_t... I>
    void arm(std::index_sequence<I...>) {
        std::array<bool, kBranches> start{};
        {
            std::lock_guard lock(state_->mutex);
            for (std::size_t i = 0; i < kBranches; ++i) {
                start[i] = !state_->armed[i];
                state_->armed[i] = true;
            }
        }
        ((start[I] ? (void)std::get<I>(branches_).wait(detail::SelectorWake<kBranches>{state_, I}) : (void)0), ...);
    }

    SelectMode mode_;
    std::tuple<B...> branches_;
    std::shared_ptr<State> state_;
};

}  // namespace qx::rt
