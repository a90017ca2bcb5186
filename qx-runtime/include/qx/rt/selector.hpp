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
// the waits still armed. Its wake-ups run one at a time: on the task's strand when the
// task runs on one, else on a strand of its own.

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
#include <boost/asio/strand.hpp>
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
    // Emitted and cleared on `serial` only.
    std::array<boost::asio::cancellation_signal, N> signals;
    boost::asio::any_io_executor serial;  // where the waits complete, one at a time

    // The end of branch i's wait, whatever its outcome: the parked call looks again.
    void woke(std::size_t i) {
        signals[i].slot().clear();  // a completed operation's canceller may point at freed memory
        TakenWaiters taken;
        std::lock_guard lock(mutex);
        armed[i] = false;
        woken = true;
        taken = parked.take_all();
    }
};

// The completion handler of branch i's wait.
template <std::size_t N>
struct SelectorWake {
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    std::shared_ptr<SelectorState<N>> state;
    std::size_t index;

    executor_type get_executor() const noexcept { return state->serial; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signals[index].slot(); }
    void operator()(boost::system::error_code) const { state->woke(index); }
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
    // Ends the waits still armed (on the selector's strand, where they complete).
    ~Selector() {
        if (!state_->serial) return;
        boost::asio::post(state_->serial, [state = state_] {
            std::array<bool, kBranches> armed;
            {
                std::lock_guard lock(state->mutex);
                armed = state->armed;
            }
            for (std::size_t i = 0; i < kBranches; ++i) {
                if (armed[i]) state->signals[i].emit(boost::asio::cancellation_type::all);
            }
        });
    }

    // The first ready branch, waiting until one is.
    boost::asio::awaitable<Result> operator()() {
        namespace asio = boost::asio;
        constexpr auto seq = std::make_index_sequence<kBranches>{};
        const std::size_t start = mode_ == SelectMode::fair ? detail::next_fair_start() % kBranches : 0;
        if (!state_->serial) {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            state_->serial = serial_executor(ex);
        }
        for (;;) {
            if (auto r = detail::poll_from<Result>(branches_, start, seq)) co_return std::move(*r);
            arm(seq);
            State* s = state_.get();
            std::shared_ptr<const void> owner = state_;
            auto woken = [s] { return s->woken; };
            auto parked = detail::async_wait_until(std::move(owner), s->mutex, s->parked, woken, asio::use_awaitable);
            co_await std::move(parked);
            {
                std::lock_guard lock(s->mutex);
                s->woken = false;
            }
        }
    }

private:
    using State = detail::SelectorState<kBranches>;

    // The task's own executor when it already runs handlers one at a time, else a strand of it.
    static boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
        if (ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr) return ex;
        return boost::asio::make_strand(ex);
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
