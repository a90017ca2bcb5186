/*
 * Stops the session before the application exits, whether or not the exit can be held back.
 * on_run_event takes the run loop's events: an exit request is held back (true) while quit_task
 * runs on the runtime executor and then issues a new request that passes. A final exit event
 * instead blocks the loop through the block_on hook, waiting for the quit under way or running
 * exit_block itself. quitting_ and its watch channel mark a quit in progress, while stopped_
 * records that the stop step is over and lets later events pass.
 */
#include "qx/desktop/shell/quit_sequence.hpp"

#include <exception>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "qx/engine/engine.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::desktop {

namespace asio = boost::asio;
using boost::asio::awaitable;

namespace {
constexpr const char* kTarget = "qx_desktop_lib";

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (...) {
        return rt::detail::current_exception_text();
    }
}
}  // namespace

std::function<awaitable<void>()> engine_stop(std::shared_ptr<engine::Engine> engine) {
    return [engine]() -> awaitable<void> { (void)co_await engine->stop_session(); };
}

// Blocks the calling thread until op completes on ex, and get() rethrows op's exception here.
// Another thread has to be running ex: called from its sole thread, this would wait forever.
// Waiting also keeps `done`, captured by reference, alive for the handler.
void block_on(asio::any_io_executor ex, awaitable<void> op) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(ex, std::move(op), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    finished.get();
}

QuitSequence::QuitSequence(QuitHooks hooks, asio::any_io_executor runtime, rt::RuntimeClock* clock)
    : QuitSequence(std::move(hooks), std::move(runtime), clock, rt::Watch<bool>::channel(false)) {}

QuitSequence::QuitSequence(QuitHooks hooks, asio::any_io_executor runtime, rt::RuntimeClock* clock,
                           std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> quitting)
    : hooks_(std::move(hooks)), runtime_(std::move(runtime)), clock_(clock ? *clock : rt::steady_runtime_clock()),
      quitting_tx_(std::move(quitting.first)), quitting_rx_(std::move(quitting.second)) {}

bool QuitSequence::quit_under_way() const {
    std::lock_guard lock(quit_mutex_);
    return quitting_;
}

// The flag and the watch value change under one lock, here and in start_quit, so the two stay in
// step.
void QuitSequence::quit_ended() {
    std::lock_guard lock(quit_mutex_);
    quitting_ = false;
    quitting_tx_.send(false);
}

awaitable<void> QuitSequence::wait_for_quit_under_way() {
    auto until_ended = [](rt::WatchReceiver<bool> rx) -> awaitable<bool> {
        // The current value is read before each wait, so a quit that has already ended returns at
        // once; changed() giving false ends the loop too.
        while (rx.borrow_and_update()) {
            if (!co_await rx.changed()) break;
        }
        co_return true;
    };
    auto waiting = until_ended(quitting_rx_);
    auto ended = co_await rt::timeout(clock_, kQuitWaitLimit, std::move(waiting));
    if (!ended) log::warn(kTarget, "exiting: the quit under way did not end in time");
}

bool QuitSequence::on_run_event(const RunEvent& event) {
    if (const auto* request = std::get_if<ExitRequested>(&event)) {
        // The quit under way exits when it is done.
        if (quit_under_way()) return true;
        // Set once the stop step is over, so the request issued by quit_task itself passes instead
        // of starting another quit.
        if (stopped_.load()) return false;
        log::info(kTarget, "quitting: stopping the session first");
        start_quit(request->code.value_or(0));
        return true;
    }
    if (std::holds_alternative<ExitEvent>(event)) {
        if (quit_under_way()) {
            // An exit that cannot be held back (the display is gone) while a quit runs:
            // that quit's stop and install end first, within their limits.
            log::info(kTarget, "exiting: waiting for the quit under way");
            if (hooks_.block_on) {
                try {
                    hooks_.block_on(wait_for_quit_under_way());
                } catch (...) {
                    log::error(kTarget, "quit task failed", {{"error", log::Display{rt::detail::current_exception_text()}}});
                }
            }
            return false;
        }
        if (stopped_.load()) return false;
        log::info(kTarget, "exiting: stopping the session first");
        if (hooks_.block_on) {
            // The loop ends after this whatever happens: a failed step is logged, not
            // thrown into the event loop.
            try {
                hooks_.block_on(exit_block());
            } catch (...) {
                log::error(kTarget, "quit task failed", {{"error", log::Display{rt::detail::current_exception_text()}}});
                stopped_.exchange(true);
            }
        }
        return false;
    }
    if (std::holds_alternative<ReopenEvent>(event)) {
        if (hooks_.show_main_window) hooks_.show_main_window();
    }
    return false;
}

void QuitSequence::start_quit(std::int32_t code) {
    {
        std::lock_guard lock(quit_mutex_);
        if (quitting_) return;  // the one under way exits
        quitting_ = true;
        quitting_tx_.send(true);
    }
    auto task = quit_task(code);
    // The handler's shared pointer keeps this object alive while quit_task uses it, so the object
    // must be owned by a shared_ptr. On failure quit_ended has to come before the exit request, or
    // on_run_event would hold that request back.
    asio::co_spawn(runtime_, std::move(task), [self = shared_from_this(), code](std::exception_ptr e) {
        if (!e) return;
        log::error(kTarget, "quit task failed", {{"error", log::Display{describe(e)}}});
        self->quit_ended();
        self->exit_after_failure(code);
    });
}

void QuitSequence::exit_after_failure(std::int32_t code) {
    stopped_.exchange(true);
    if (!hooks_.request_exit) return;
    try {
        hooks_.request_exit(code);
    } catch (...) {
        log::error(kTarget, "exit request failed", {{"error", log::Display{rt::detail::current_exception_text()}}});
    }
}

awaitable<void> QuitSequence::stop_session_on_quit() {
    if (hooks_.stop_session) {
        // The stop runs as a task of its own, so that giving up on it leaves it where it
        // stands instead of waiting for it to notice a cancellation. Nothing waits for
        // that task's outcome, so its failure is logged here; the quit goes on either way.
        auto [tx, rx] = rt::Oneshot<bool>::channel();
        // The hook and the sender are passed as parameters, so they live in this coroutine's frame
        // after the outer one has given up. The send after the catch reports a failed stop too,
        // sparing the waiter the full limit.
        auto stop = [](std::function<awaitable<void>()> fn, rt::OneshotSender<bool> done) -> awaitable<void> {
            try {
                co_await fn();
            } catch (...) {
                log::error(kTarget, "quit: session stop failed",
                           {{"error", log::Display{rt::detail::current_exception_text()}}});
            }
            (void)done.send(true);
        };
        auto task = stop(hooks_.stop_session, std::move(tx));
        qx::rt::spawn_detached(runtime_, std::move(task));
        auto waited = co_await rt::timeout(clock_, kQuitStopLimit, rx.recv());
        if (!waited) log::warn(kTarget, "quit: session did not stop in time");
        // Runs after a timed-out stop as well as a finished one, but not when no stop hook was
        // given.
        if (hooks_.shutdown) hooks_.shutdown();
    }
    stopped_.exchange(true);
}

awaitable<void> QuitSequence::exit_block() {
    co_await stop_session_on_quit();
    if (hooks_.install_pending_update) co_await hooks_.install_pending_update();
}

awaitable<void> QuitSequence::quit_task(std::int32_t code) {
    // If the install hook throws, the lines below are skipped, and start_quit's completion handler
    // ends the quit and requests the exit.
    co_await exit_block();
    // Ended before the exit request, which must then pass.
    quit_ended();
    if (hooks_.request_exit) hooks_.request_exit(code);
}

}  // namespace qx::desktop
