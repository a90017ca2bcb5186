#pragma once

// Delivering a provider session's events to the engine, and waiting for its end. A
// running session delivers with `forward_events` (back-pressure: it waits for room,
// but gives way to the session token); on the way out it hands over what is left with
// `flush_events` (one 300 ms budget for the whole list, whatever the token says).
//
//     auto r = co_await forward_events(std::move(events), events_tx, token);
//     if (r.outcome == ForwardOutcome::cancelled) {
//         r.rest.append_range(normalizer.finish(std::nullopt, "closed by client"));
//         co_await flush_events(std::move(r.rest), events_tx, clock);
//     }

#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/providers/provider_event.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers {

// The budget of flush_events for a whole list.
inline constexpr std::chrono::milliseconds kFlushLimit{300};
// How long await_session_end waits at most for the service's own end.
inline constexpr std::chrono::milliseconds kSessionEndLimit{1200};

enum class ForwardOutcome { done, receiver_gone, cancelled };

struct ForwardResult {
    ForwardOutcome outcome = ForwardOutcome::done;
    // cancelled: the event that was waiting for room, then the rest, in order.
    std::vector<ProviderEvent> rest;
};

// Delivers the events in order, each waiting for room in the queue or for the token,
// room first. done: all delivered; receiver_gone: the queue is closed, this event and
// the rest dropped; cancelled: the token fired while the queue was full.
[[nodiscard]] boost::asio::awaitable<ForwardResult> forward_events(std::vector<ProviderEvent> events,
                                                                  rt::MpscSender<ProviderEvent>& tx,
                                                                  const rt::CancellationToken& token);

// Delivers the events in order within 300 ms from the call; stops at a closed queue,
// drops what is left when the time is up.
boost::asio::awaitable<void> flush_events(std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx,
                                          rt::RuntimeClock& clock);

// Delivers the events one message of a running session produced, as forward_events
// does. When the token fires meanwhile, the undelivered rest, followed by what
// `client_end` gives (the normaliser's end for the client's close), goes out with
// flush_events. True when everything was delivered; false when the token fired or the
// engine is gone.
[[nodiscard]] boost::asio::awaitable<bool> deliver_or_flush(
    std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx, const rt::CancellationToken& token,
    rt::RuntimeClock& clock, const std::function<std::vector<ProviderEvent>()>& client_end);

// Returns when the token is cancelled, when the engine's event receiver is gone, or
// after 1.2 s, whichever comes first.
boost::asio::awaitable<void> await_session_end(const rt::CancellationToken& token,
                                               const rt::MpscSender<ProviderEvent>& tx, rt::RuntimeClock& clock);

}  // namespace qx::providers
