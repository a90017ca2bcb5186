#pragma once

// The run-event handling that keeps the process alive until a running session has
// stopped and a downloaded update is installed:
//
//     exit requested -> held back, "quitting: stopping the session first", quit task:
//                       stop the session (at most 5 s), install the pending update,
//                       ask to exit again with the same code (which now passes)
//     exit           -> when the flag is not yet set (a restart that could not be held
//                       back): "exiting: stopping the session first", then the same stop
//                       and install, run to completion before the loop ends
//
// One quit at a time: while a quit task runs, a further exit request is held back and
// starts nothing (that task exits), and an exit event that cannot be held back (the
// display is gone) waits for that task's stop and install, at most kQuitWaitLimit,
// rather than running a second one beside it or ending the process in the middle of it;
// after that limit the process ends with what has been stored.
//     reopen         -> show the main window
//
// The application's event loop calls on_run_event on the main thread and prevents the
// exit when it returns true. Everything the sequence touches comes in as QuitHooks, so
// it is tested without an event loop:
//
//     auto quit = std::make_shared<QuitSequence>(QuitHooks{
//         .stop_session = engine_stop(engine), .shutdown = [engine] { engine->shutdown_token().cancel(); },
//         .install_pending_update = [updater] { return updater->install_pending_update(); },
//         .request_exit = [&app](std::int32_t code) { app.exit(code); },
//         .show_main_window = [&] { show_main_window(std::nullopt); },
//         .block_on = [&](auto op) { block_on(runtime, std::move(op)); }}, runtime);
//     loop.run([&](const RunEvent& e) { return quit->on_run_event(e); });

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/watch.hpp"

namespace qx::engine {
class Engine;
}

namespace qx::desktop {

inline constexpr auto kQuitStopLimit = std::chrono::seconds(5);
// What an install on quit may take (the new tree unpacked, flushed and checked), as far
// as an exit that cannot be held back waits for it.
inline constexpr auto kQuitInstallLimit = std::chrono::seconds(60);
// How long an exit event waits for a quit task under way.
inline constexpr auto kQuitWaitLimit = kQuitStopLimit + kQuitInstallLimit;

// The run events the sequence acts on; every other event is Other.
struct ExitRequested {
    std::optional<std::int32_t> code;
};
struct ExitEvent {};
struct ReopenEvent {};
struct OtherRunEvent {};
using RunEvent = std::variant<ExitRequested, ExitEvent, ReopenEvent, OtherRunEvent>;

struct QuitHooks {
    // Stops the running session (its result does not matter); empty when no engine is
    // registered, which skips the stop.
    std::function<boost::asio::awaitable<void>()> stop_session;
    // Called once the stop has ended or been given up: cancels what the engine still runs.
    std::function<void()> shutdown;
    // Installs a downloaded update; empty when no updater is registered.
    std::function<boost::asio::awaitable<void>()> install_pending_update;
    // Asks the event loop to exit with this code (a new exit request).
    std::function<void(std::int32_t code)> request_exit;
    std::function<void()> show_main_window;
    // Runs the operation to its end on the runtime while the calling thread waits.
    std::function<void(boost::asio::awaitable<void>)> block_on;
};

// The engine's stop for QuitHooks::stop_session.
[[nodiscard]] std::function<boost::asio::awaitable<void>()> engine_stop(std::shared_ptr<engine::Engine> engine);

// Runs `op` on `ex` and blocks the calling thread until it ends (the calling thread must
// not be the only one running `ex`). An exception of `op` is rethrown.
void block_on(boost::asio::any_io_executor ex, boost::asio::awaitable<void> op);

class QuitSequence : public std::enable_shared_from_this<QuitSequence> {
public:
    // Quit tasks run on `runtime`; the stop's time limit is measured on `clock`
    // (nullptr: the steady runtime clock).
    QuitSequence(QuitHooks hooks, boost::asio::any_io_executor runtime, rt::RuntimeClock* clock = nullptr);

    // Handles one run event; true when the framework must prevent this exit request.
    // The framework's own restart cannot be held back: its exit event then runs the stop
    // and the install before the loop ends.
    bool on_run_event(const RunEvent& event);

    // Starts quit_task(code) on the runtime, unless one runs already (that one exits).
    // Should the task fail with an exception, the failure is logged ("quit task failed")
    // and the application exits with `code` anyway: the exit request that started it has
    // already been held back.
    void start_quit(std::int32_t code);
    // Whether a quit task is running (its stop or its install).
    [[nodiscard]] bool quit_under_way() const;

    // Stop, install, then ask to exit with `code`.
    boost::asio::awaitable<void> quit_task(std::int32_t code);
    // Stop and install, without the exit request.
    boost::asio::awaitable<void> exit_block();
    // Stops the session under the time limit and sets the flag, however it ends.
    boost::asio::awaitable<void> stop_session_on_quit();

    // Whether the session has been stopped for quitting (exit requests then pass).
    [[nodiscard]] bool session_stopped_for_quit() const { return stopped_.load(); }

private:
    QuitSequence(QuitHooks hooks, boost::asio::any_io_executor runtime, rt::RuntimeClock* clock,
                 std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> quitting);
    // Lets every later exit request pass and asks for the exit: the way out when a step
    // of the sequence failed.
    void exit_after_failure(std::int32_t code);
    // The quit task's stop and install are over.
    void quit_ended();
    // Waits for the quit task under way to end, at most kQuitWaitLimit.
    boost::asio::awaitable<void> wait_for_quit_under_way();

    QuitHooks hooks_;
    boost::asio::any_io_executor runtime_;
    rt::RuntimeClock& clock_;
    std::atomic<bool> stopped_{false};  // set once, never cleared
    mutable std::mutex quit_mutex_;
    bool quitting_ = false;  // a quit task runs; guarded by quit_mutex_
    rt::WatchSender<bool> quitting_tx_;  // announces quitting_, sent under quit_mutex_
    rt::WatchReceiver<bool> quitting_rx_;
};

}  // namespace qx::desktop
