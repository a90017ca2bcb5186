#include "qx/rt/session_tasks.hpp"

#include <boost/asio/co_spawn.hpp>

#include "qx/log.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::rt {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "qx_providers::openai::tasks";

// Runs one session task; the guard cancels the session when the task ends or its
// frame is destroyed unfinished.
asio::awaitable<void> guarded(asio::awaitable<void> task, [[maybe_unused]] CancelOnDrop guard) {
    co_await std::move(task);
}

}  // namespace

SessionTasks::SessionTasks(asio::any_io_executor ex, CancellationToken cancel, std::string provider)
    : ex_(ex), tasks_(std::move(ex)), cancel_(std::move(cancel)), provider_(std::move(provider)) {}

void SessionTasks::spawn(asio::awaitable<void> task) {
    tasks_.spawn(guarded(std::move(task), cancel_.drop_guard()));
}

void SessionTasks::supervise(RuntimeClock& clock) && {
    qx::rt::spawn_detached(ex_, supervise_session_tasks(std::move(tasks_), cancel_, std::move(provider_), clock));
}

asio::awaitable<void> supervise_session_tasks(TaskSet tasks, CancellationToken cancel, std::string provider,
                                              RuntimeClock& clock) {
    // A task that failed is logged and ends the session; one that returned or was
    // aborted changes nothing.
    auto note_ended = [&](const TaskOutcome& ended) {
        if (ended.failed()) {
            qx::log::error(log_target, "session task panicked", {{"provider", provider}});
            cancel.cancel();
        }
    };

    // Watching: until the token is cancelled, or every task has ended.
    for (;;) {
        auto woke = co_await select(fair, on_cancel(cancel), on_join(tasks));
        if (woke.index() == 0) {
            // A failing task cancels the token through its guard as it ends, so the
            // cancellation and its outcome arrive together: tasks that had already
            // ended when the cancellation was seen are still noted, so that failure
            // is logged whichever branch the select took.
            while (auto ready = tasks.try_join_next()) {
                if (!*ready) co_return;  // every task has ended
                note_ended(**ready);
            }
            break;
        }
        auto& ended = std::get<1>(woke);
        if (!ended) co_return;  // every task has ended
        note_ended(*ended);
    }

    // Shutdown: collect the tasks for a short grace period, then abort the rest.
    const Instant deadline = clock.now() + session_shutdown_grace;
    for (;;) {
        auto woke = co_await select(biased, on_join(tasks), on_deadline(clock, deadline));
        if (woke.index() == 1) {
            qx::log::warn(log_target, "session tasks did not exit in time; aborting", {{"provider", provider}});
            tasks.abort_all();
            break;
        }
        if (!std::get<0>(woke)) break;  // all collected; results are dropped
    }
}

}  // namespace qx::rt
