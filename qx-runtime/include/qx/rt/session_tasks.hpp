#pragma once

// The tasks of one open provider session live and die together. The connect spawns
// them through SessionTasks, whose spawn ties each task to the session's token (when
// any task ends, for any reason, the token is cancelled), then hands the set to the
// supervisor. The supervisor watches until the token is cancelled, gives the tasks
// 400 ms to end, and aborts what is left. Events reach the session's bounded event
// queue without blocking for ever: `send_or_cancel` while running, `send_final` (200 ms
// per event) on the way out.
//
//     rt::SessionTasks tasks(ex, rt::CancellationToken(), "openai");
//     tasks.spawn(socket_task(std::move(ws_write), audio_rx, control_rx, tasks.cancel()));
//     tasks.spawn(driver(std::move(ws_read), events_tx, tasks.cancel(), clock));
//     std::move(tasks).supervise(clock);                 // detached; nothing to keep
//
//     // inside the driver, on a fatal error:
//     co_await rt::send_closing_pair(events_tx, cancel, Event::error(e), Event::closed(e.display()), clock);

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/rt/bounded_send.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/task_set.hpp"

namespace qx::rt {

// How long the supervisor waits for the tasks after the cancellation before aborting them.
inline constexpr std::chrono::milliseconds session_shutdown_grace{400};
// How long `send_final` waits for room for each event.
inline constexpr std::chrono::milliseconds final_send_limit{200};

class SessionTasks {
public:
    // `provider` names the client in the supervisor's log events ("openai", "gemini").
    SessionTasks(boost::asio::any_io_executor ex, CancellationToken cancel, std::string provider);

    // Starts `task` in the set; when it ends, or is dropped unfinished, the token is cancelled.
    void spawn(boost::asio::awaitable<void> task);

    // The session's token (a copy shares it).
    [[nodiscard]] const CancellationToken& cancel() const { return cancel_; }
    [[nodiscard]] TaskSet& tasks() { return tasks_; }
    [[nodiscard]] const std::string& provider() const { return provider_; }

    // Hands the set and the token to `supervise_session_tasks`, started as a detached
    // task on the set's executor.
    void supervise(RuntimeClock& clock = steady_runtime_clock()) &&;

private:
    boost::asio::any_io_executor ex_;
    TaskSet tasks_;
    CancellationToken cancel_;
    std::string provider_;
};

// Watches the tasks until the token is cancelled (a failed task is logged as "session
// task panicked" and cancels it), then collects them for up to 400 ms and aborts the
// rest with the warning "session tasks did not exit in time; aborting". Ends at once,
// silently, when the set becomes empty while watching.
boost::asio::awaitable<void> supervise_session_tasks(TaskSet tasks, CancellationToken cancel, std::string provider,
                                                     RuntimeClock& clock);

// Delivers `event`, trying first on every wake-up; gives up when the token is cancelled
// while the queue is full. True when queued; false when dropped (cancelled, or the
// receiver is gone).
template <class E>
boost::asio::awaitable<bool> send_or_cancel(MpscSender<E>& tx, const CancellationToken& cancel, E event) {
    const SendBound bound{.cancel = &cancel};
    co_return co_await send_bounded(tx, event, bound) == SendEnd::sent;
}

// Delivers `events` in order with send_or_cancel, stopping at the first that is not
// delivered (the rest are dropped). True when all went through (and for none).
template <class E>
boost::asio::awaitable<bool> send_all_or_cancel(MpscSender<E>& tx, const CancellationToken& cancel,
                                                std::vector<E> events) {
    const SendBound bound{.cancel = &cancel};
    co_return co_await send_all_bounded(tx, events, bound) == SendEnd::sent;
}

// The hand-over on the way out, independent of cancellation: each event in order waits
// at most 200 ms for room; when that passes, or the receiver is gone, it and all the
// following events are dropped.
template <class E>
boost::asio::awaitable<void> send_final(MpscSender<E>& tx, std::vector<E> events, RuntimeClock& clock) {
    for (auto& event : events) {
        const SendBound bound{.clock = &clock, .deadline = clock.now() + final_send_limit};
        if (co_await send_bounded(tx, event, bound) != SendEnd::sent) co_return;
    }
}

// Reports the end of a session by an error: the Error event, then the Closed event
// (whose reason is the error's display text), both through send_final; then cancels
// the session's token.
template <class E>
boost::asio::awaitable<void> send_closing_pair(MpscSender<E>& tx, const CancellationToken& cancel, E error_event,
                                               E closed_event, RuntimeClock& clock) {
    std::vector<E> pair;
    pair.reserve(2);
    pair.push_back(std::move(error_event));
    pair.push_back(std::move(closed_event));
    co_await send_final(tx, std::move(pair), clock);
    cancel.cancel();
}

}  // namespace qx::rt
