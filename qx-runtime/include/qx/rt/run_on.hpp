#pragma once

// Runs a coroutine on another executor (a connection's strand, say) and resumes the
// calling task on its own executor with the coroutine's result; an exception of the
// coroutine passes through. Cancelling the caller's wait (terminal) cancels the
// coroutine on its own executor.
//
//     auto strand = asio::make_strand(co_await asio::this_coro::executor);
//     auto r = co_await rt::run_on(strand, attempt(strand, std::move(endpoint)));
//
// Use it in place of `co_await co_spawn(ex, op, use_awaitable)`. That co_spawn carries the
// caller's cancellation to another executor as a posted emit holding a raw pointer into
// the caller's cancellation slot. When the coroutine has ended meanwhile and the caller
// resumes before that emit runs, resuming clears the slot: the emit then reads freed
// memory, or cancels whatever the caller waits on next in the same place. Here the
// forwarder shares ownership of the signal it emits on, emits on the coroutine's own
// executor, and reaches nothing once the coroutine has ended.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/rt/detail/race.hpp"

namespace qx::rt {

namespace detail {

// What the caller's side and the coroutine's side share; both fields are touched only
// on the coroutine's executor.
struct RunOnLink {
    boost::asio::cancellation_signal signal;  // the coroutine's cancellation
    bool ended = false;                       // the coroutine has ended: emit nothing more
};

// The coroutine's end: marks the link (on the coroutine's executor, where emits run)
// and resumes the caller on its own executor.
template <class Handler, class V>
class RunOnCompletion {
public:
    RunOnCompletion(Handler handler, std::shared_ptr<RunOnLink> link)
        : handler_(std::move(handler)), work_(boost::asio::make_work_guard(handler_)), link_(std::move(link)) {}

    void operator()(std::exception_ptr error, V value) {
        namespace asio = boost::asio;
        link_->ended = true;
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [handler = std::move(handler_), error, value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(error, std::move(value));
        });
        work_.reset();
    }

private:
    Handler handler_;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    std::shared_ptr<RunOnLink> link_;
};

template <class V>
struct InitRunOn {
    template <class Handler>
    void operator()(Handler&& handler, boost::asio::any_io_executor ex, boost::asio::awaitable<V> op) const {
        namespace asio = boost::asio;
        auto link = std::make_shared<RunOnLink>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([ex, link](asio::cancellation_type_t type) {
                asio::post(ex, [link, type] {
                    if (!link->ended) link->signal.emit(type);
                });
            });
        }
        // The completion has no executor of its own, so co_spawn completes it on `ex`.
        auto signal_slot = link->signal.slot();
        asio::co_spawn(ex, std::move(op),
                       asio::bind_cancellation_slot(signal_slot, RunOnCompletion<std::decay_t<Handler>, V>(
                                                                     std::forward<Handler>(handler), link)));
    }
};

}  // namespace detail

// Runs `op` on `ex` and answers its result on the caller's executor. `ex` is a strand (or
// runs on one thread): the coroutine's end and the forwarded cancellations meet there
// without a lock.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
    // Spawned as an optional value: co_spawn needs a default-constructible result.
    using V = std::optional<detail::RaceValue<T>>;
    auto spawned = detail::race_value(std::move(op));
    V value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, V)>(
        detail::InitRunOn<V>{}, boost::asio::use_awaitable, std::move(ex), std::move(spawned));
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace qx::rt
