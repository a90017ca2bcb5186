/*
 * Puts provider events on a bounded queue and waits for a session to end, each with its own rule
 * for giving up. forward_events waits for room until the token is cancelled and hands back what it
 * could not send. flush_events ignores the token and is bound by a deadline instead, so it can
 * still deliver once the session is ending.
 */
#include "qx/providers/qwen/session_delivery.hpp"

#include <optional>
#include <utility>

#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::providers::qwen {
namespace {

// The receiver's disappearance wakes no waiter of its own, so the end-wait looks again
// at this pace.
constexpr std::chrono::milliseconds kReceiverPoll{20};

}  // namespace

boost::asio::awaitable<ForwardResult> forward_events(std::vector<ProviderEvent> events,
                                                    rt::MpscSender<ProviderEvent>& tx,
                                                    const rt::CancellationToken& token) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        for (;;) {
            // Room (or a closed queue) is checked before the token.
            auto woke = co_await rt::select(rt::biased, rt::on_room(tx), rt::on_cancel(token));
            if (woke.index() == 1) {
                ForwardResult r{ForwardOutcome::cancelled, {}};
                r.rest.reserve(events.size() - i);
                // The unsent events keep their order: with five events and a cancel at index 2,
                // rest holds those at 2, 3 and 4.
                for (std::size_t k = i; k < events.size(); ++k) r.rest.push_back(std::move(events[k]));
                co_return r;
            }
            auto sent = tx.try_send(std::move(events[i]));
            if (sent) break;
            if (sent.error().is_closed()) co_return ForwardResult{ForwardOutcome::receiver_gone, {}};
            events[i] = std::move(sent.error().value);  // taken by another sender meanwhile
        }
    }
    co_return ForwardResult{};
}

boost::asio::awaitable<void> flush_events(std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx,
                                          rt::RuntimeClock& clock) {
    // One deadline covers the whole batch, not each event.
    const rt::Instant deadline = clock.now() + kFlushLimit;
    for (auto& event : events) {
        for (;;) {
            // Sending comes before waiting, so events that fit go out even when the deadline has
            // passed.
            auto sent = tx.try_send(std::move(event));
            if (sent) break;
            if (sent.error().is_closed()) co_return;
            // A refused send gives the event back; it must be restored before the retry.
            event = std::move(sent.error().value);
            auto woke = co_await rt::select(rt::biased, rt::on_room(tx), rt::on_deadline(clock, deadline));
            if (woke.index() == 1) co_return;
        }
    }
}

boost::asio::awaitable<void> await_session_end(const rt::CancellationToken& token,
                                               const rt::MpscSender<ProviderEvent>& tx, rt::RuntimeClock& clock) {
    const rt::Instant deadline = clock.now() + kSessionEndLimit;
    while (!tx.is_closed()) {
        auto woke = co_await rt::select(rt::biased, rt::on_cancel(token), rt::on_deadline(clock, deadline),
                                        rt::on_sleep(clock, kReceiverPoll));
        // Index 2 is the poll sleep; cancellation or the deadline ends the wait.
        if (woke.index() != 2) co_return;
    }
}

}  // namespace qx::providers::qwen
