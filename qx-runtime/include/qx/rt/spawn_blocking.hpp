#pragma once

// Runs blocking work (file and device I/O, libcurl, model loading) on the blocking pool
// and resumes the calling task on its own executor with the result. An exception of
// the work becomes an "internal" AppError carrying its text.
//
//     auto graph = co_await rt::spawn_blocking([&] { return AudioGraph::open(backend, cfg); });
//     if (!graph) co_return std::unexpected(graph.error());   // AppError{"internal", what()}
//
// Cancelling the wait resumes the caller at once with system_error(operation_aborted);
// the work itself cannot be stopped: it runs to its end and its result is dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qx/app_error.hpp"
#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

// The process's blocking pool: named threads "qx-blocking", started on first use.
[[nodiscard]] boost::asio::any_io_executor blocking_pool();

// What is still running on the blocking pools: how many jobs, and how long the oldest
// of them has run.
struct RunningBlockingWork {
    std::size_t jobs = 0;
    std::chrono::milliseconds longest{0};
};
[[nodiscard]] RunningBlockingWork running_blocking_work();

// For the process's last step, once everything it must keep is stored: returns `code`
// when no blocking job is running. Otherwise a job still running (a keyring call waiting
// for its password prompt) can no longer matter, and waiting for it (the pool's threads
// are joined at exit) would keep the process, and whatever it holds, alive: the jobs are
// logged ("exiting without waiting for blocking work", with `jobs` and `longest_ms`),
// output is flushed, and the process ends at once with `code`, running no destructors.
[[nodiscard]] int end_blocking_work(int code);

namespace detail {

// Marks one job of a blocking pool as running for its lifetime (running_blocking_work).
class RunningJob {
public:
    RunningJob();
    ~RunningJob();
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;

private:
    std::uint64_t id_;
};

// Marks one job queued on a blocking pool as running work from the moment it is queued
// until it has run (or was dropped unrun): running_blocking_work counts it, and the
// process's last step waits for it. run() runs the job as the thread's current one.
class QueuedJob {
public:
    QueuedJob();
    ~QueuedJob();
    QueuedJob(const QueuedJob&) = delete;
    QueuedJob& operator=(const QueuedJob&) = delete;
    void run(const std::function<void()>& job);

private:
    std::uint64_t id_;
};

// The text of the exception in flight ("unknown exception" when not a std::exception).
std::string current_exception_text();

// The caller's handler while its job runs. Like a parked wait it belongs to the caller's
// execution context: when that context shuts down (the application destroys its
// io_context at exit while a job still runs), the handler goes with it, and the job's
// end later completes nothing.
template <class Handler, class R>
class BlockingWaiter final : public WaiterBase {
public:
    explicit BlockingWaiter(Handler h) : handler_(std::move(h)), work_(boost::asio::make_work_guard(*handler_)) {
        enrol(ParkedRegistry::of(work_->get_executor()));
    }
    std::optional<R> result;  // set by whoever completes, before complete()

private:
    void post(boost::system::error_code ec) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(ex, [h = std::move(h), ec, r = std::move(*result)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
        });
        work_.reset();
    }
    void release() override {
        handler_.reset();
        work_.reset();
    }

    std::optional<Handler> handler_;
    std::optional<decltype(boost::asio::make_work_guard(std::declval<Handler&>()))> work_;
};

// Carries one job's completion to the caller; whoever claims it first (the job's end or
// the caller's cancellation) completes the handler.
template <class Handler, class R>
struct BlockingCall {
    std::mutex mutex;
    BlockingWaiter<Handler, R>* waiter = nullptr;  // guarded by mutex; taken by the one who completes
    BlockingCall() = default;
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    // A job dropped unrun (its pool went first) completes nothing.
    ~BlockingCall() {
        if (waiter != nullptr) waiter->discard();
    }
    void finish(boost::system::error_code ec, R result) {
        BlockingWaiter<Handler, R>* w = nullptr;
        {
            std::lock_guard lock(mutex);
            w = std::exchange(waiter, nullptr);
        }
        if (w == nullptr) return;
        w->result.emplace(std::move(result));
        w->complete(ec);
    }
};

template <class R>
struct InitBlocking {
    template <class Handler, class F>
    void operator()(Handler&& handler, boost::asio::any_io_executor pool, F fn) const {
        using H = std::decay_t<Handler>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto call = std::make_shared<BlockingCall<H, R>>();
        call->waiter = new BlockingWaiter<H, R>(std::forward<Handler>(handler));
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<BlockingCall<H, R>>(call)](boost::asio::cancellation_type_t type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto c = weak.lock()) c->finish(boost::asio::error::operation_aborted, R(std::unexpected(qx::AppError::internal("cancelled"))));
            });
        }
        boost::asio::post(pool, [call, fn = std::move(fn)]() mutable {
            R result = [&]() -> R {
                const RunningJob running;
                try {
                    if constexpr (std::is_void_v<typename R::value_type>) {
                        fn();
                        return R{};
                    } else {
                        return R(fn());
                    }
                } catch (...) {
                    return std::unexpected(qx::AppError::internal(current_exception_text()));
                }
            }();
            call->finish({}, std::move(result));
        });
    }
};

}  // namespace detail

// Runs `fn` on `pool`; the result, or an "internal" AppError with the exception's text.
template <class F, class V = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<V, qx::AppError>> spawn_blocking_on(boost::asio::any_io_executor pool, F fn) {
    using R = std::expected<V, qx::AppError>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, R)>(
        detail::InitBlocking<R>{}, boost::asio::use_awaitable, std::move(pool), std::move(fn));
}

// Runs `fn` on the process's blocking pool.
template <class F, class V = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<V, qx::AppError>> spawn_blocking(F fn) {
    return spawn_blocking_on(blocking_pool(), std::move(fn));
}

// Runs `fn` on `pool` (or the process's blocking pool) and resumes the caller only once it has run:
// cancelling the task does not cut the wait short (the cancellation reaches its next
// wait instead). For work whose end must come before whatever the caller's owner does
// after the task has ended, such as a write that later writes must follow.
template <class F, class V = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<V, qx::AppError>> spawn_blocking_to_end_on(boost::asio::any_io_executor pool,
                                                                                F fn) {
    using R = std::expected<V, qx::AppError>;
    auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    co_return co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, R)>(
        detail::InitBlocking<R>{}, token, std::move(pool), std::move(fn));
}

// spawn_blocking_to_end_on the process's blocking pool.
template <class F, class V = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<V, qx::AppError>> spawn_blocking_to_end(F fn) {
    return spawn_blocking_to_end_on(blocking_pool(), std::move(fn));
}

// Blocking jobs that run one at a time, in the order queued, on the blocking pool, and
// that the queuing task does not wait for one by one. Each is blocking work from the
// moment it is queued: when the process ends while a slow one runs, its last step
// (end_blocking_work) waits for it and for those queued behind it, as for a running job.
//
//     rt::BlockingQueue writes;
//     writes.post([=] { store->upsert(row); });   // returns at once
//     co_await writes.drained();                   // every write queued so far has run
//
// A job's exception is logged ("blocking job failed") and the next job runs.
class BlockingQueue {
public:
    BlockingQueue();
    // Queues `job`; returns at once.
    void post(std::function<void()> job);
    // Resumes once every job queued before the call has run; cancelling the task does
    // not cut this wait short.
    [[nodiscard]] boost::asio::awaitable<void> drained();

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace qx::rt
