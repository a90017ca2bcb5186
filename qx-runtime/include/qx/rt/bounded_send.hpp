#pragma once

// Delivering into a bounded queue without waiting for ever. The send tries first (with
// room, a value goes through even after the bound has passed); while the queue is full
// it waits for room, bounded by a cancellation token, a deadline, or both.
//
//     auto event = Event::closed("closed");
//     switch (co_await rt::send_bounded(events_tx, event, {.clock = &clock, .deadline = clock.now() + 200ms})) {
//         case rt::SendEnd::sent: break;
//         case rt::SendEnd::closed:                        // nobody reads any more
//         case rt::SendEnd::cancelled:
//         case rt::SendEnd::timed_out: drop(std::move(event)); break;
//     }
//
// A list goes the same way with `send_all_bounded`, one bound for the whole list.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::rt {

// How long a send may wait for room. Either part may be left out; with neither, the
// send waits until there is room or the receiver is gone.
struct SendBound {
    const CancellationToken* cancel = nullptr;  // gives up once cancelled
    RuntimeClock* clock = nullptr;              // the deadline's clock (needed with a deadline)
    std::optional<Instant> deadline;            // gives up once reached
};

enum class SendEnd { sent, closed, cancelled, timed_out };

namespace detail {
inline const CancellationToken& never_cancelled() {
    static const CancellationToken token;
    return token;
}
}  // namespace detail

// Delivers `event`. Unless the answer is `sent`, `event` still holds the value.
template <class E>
boost::asio::awaitable<SendEnd> send_bounded(MpscSender<E>& tx, E& event, SendBound bound) {
    const bool timed = bound.clock != nullptr && bound.deadline.has_value();
    for (;;) {
        auto sent = tx.try_send(std::move(event));
        if (sent) co_return SendEnd::sent;
        event = std::move(sent.error().value);
        if (sent.error().is_closed()) co_return SendEnd::closed;
        // Full: give up once a bound has passed, else wait for room or a bound.
        if (bound.cancel != nullptr && bound.cancel->is_cancelled()) co_return SendEnd::cancelled;
        if (timed && bound.clock->now() >= *bound.deadline) co_return SendEnd::timed_out;
        const CancellationToken& cancel = bound.cancel != nullptr ? *bound.cancel : detail::never_cancelled();
        if (timed) {
            co_await select(biased, on_room(tx), only_if(bound.cancel != nullptr, on_cancel(cancel)),
                            on_deadline(*bound.clock, bound.deadline));
        } else {
            co_await select(biased, on_room(tx), on_cancel(cancel));
        }
    }
}

// Delivers `events` in order under one bound, stopping at the first that is not
// delivered. `events` keeps that one and the ones after it (empty when all went).
template <class E>
boost::asio::awaitable<SendEnd> send_all_bounded(MpscSender<E>& tx, std::vector<E>& events, SendBound bound) {
    std::size_t done = 0;
    SendEnd end = SendEnd::sent;
    for (; done < events.size(); ++done) {
        end = co_await send_bounded(tx, events[done], bound);
        if (end != SendEnd::sent) break;
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(done));
    co_return end;
}

}  // namespace qx::rt
