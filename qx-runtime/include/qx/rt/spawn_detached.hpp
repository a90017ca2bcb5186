#pragma once

// Starts a background task that nobody awaits: the account refresh, the sync worker,
// the updater's checks, a provider session's loops. Such a task is expected to end by
// returning; an exception that escapes it is a programming fault, and it ends the
// process through the panic path ("panic: ..." in the log, then abort) instead of
// vanishing with the task, which would leave the application looking well while a
// loop has stopped for good.
//
//     qx::rt::spawn_detached(executor, sync_worker(std::move(context), std::move(wakeups)));
//
// The panic names the line that started the task. A task that is abandoned (its
// executor destroyed before it ends) ends quietly, as with asio::detached.

#include <exception>
#include <source_location>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace qx::rt {

namespace detail {

// Panics when `failure` holds an exception; returns otherwise.
void panic_if_failed(std::exception_ptr failure, const std::source_location& where);

// The completion of a detached task: the outcome is dropped, an exception panics.
struct PanicOnThrow {
    std::source_location where;

    template <class... Result>
    void operator()(std::exception_ptr failure, Result&&...) const {
        panic_if_failed(std::move(failure), where);
    }
};

}  // namespace detail

// co_spawn(executor, task) whose exception, if any, is a panic.
template <class Executor, class Task>
void spawn_detached(Executor&& executor, Task&& task, std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task), detail::PanicOnThrow{where});
}

}  // namespace qx::rt
