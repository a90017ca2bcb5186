/*
 * Coroutines that hand a session's events to its receiver over a channel and decide what becomes
 * of them on cancellation. deliver_or_flush chains two others: forward_events sends until the
 * token is cancelled, and what is left then goes through flush_events, which ignores the token but
 * has a deadline. await_session_end holds on until the session is cancelled, its receiver is gone
 * or a time limit has passed.
 */
#include "qx/providers/session_delivery.hpp"

#include <optional>
#include <utility>

#include "qx/rt/bounded_send.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::providers {
namespace {

// The receiver's disappearance wakes no waiter of its own, so the end-wait looks again
// at this pace.
constexpr std::chrono::milliseconds kReceiverPoll{20};

}  // namespace

boost::asio::awaitable<ForwardResult> forward_events(std::vector<ProviderEvent> events,
                                                    rt::MpscSender<ProviderEvent>& tx,
                                                    const rt::CancellationToken& token) {
    const rt::SendBound bound{.cancel = &token};
    switch (co_await rt::send_all_bounded(tx, events, bound)) {
        case rt::SendEnd::sent: break;
        // With the receiver gone nobody can take the rest, so nothing is handed back.
        case rt::SendEnd::closed: co_return ForwardResult{ForwardOutcome::receiver_gone, {}};
        case rt::SendEnd::cancelled:
        case rt::SendEnd::timed_out: co_return ForwardResult{ForwardOutcome::cancelled, std::move(events)};
    }
    co_return ForwardResult{};
}

boost::asio::awaitable<void> flush_events(std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx,
                                          rt::RuntimeClock& clock) {
    // No token is passed, so this can still send after a cancellation; the deadline limits it
    // instead.
    const rt::SendBound bound{.clock = &clock, .deadline = clock.now() + kFlushLimit};
    (void)co_await rt::send_all_bounded(tx, events, bound);
}

boost::asio::awaitable<bool> deliver_or_flush(std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx,
                                             const rt::CancellationToken& token, rt::RuntimeClock& clock,
                                             const std::function<std::vector<ProviderEvent>()>& client_end) {
    auto delivered = co_await forward_events(std::move(events), tx, token);
    if (delivered.outcome == ForwardOutcome::done) co_return true;
    if (delivered.outcome == ForwardOutcome::cancelled) {
        auto rest = std::move(delivered.rest);
        // The closing events go behind the unsent ones, so that they are sent last.
        for (auto& e : client_end()) rest.push_back(std::move(e));
        co_await flush_events(std::move(rest), tx, clock);
    }
    co_return false;
}

boost::asio::awaitable<void> await_session_end(const rt::CancellationToken& token,
                                               const rt::MpscSender<ProviderEvent>& tx, rt::RuntimeClock& clock) {
    const rt::Instant deadline = clock.now() + kSessionEndLimit;
    while (!tx.is_closed()) {
        auto woke = co_await rt::select(rt::biased, rt::on_cancel(token), rt::on_deadline(clock, deadline),
                                        rt::on_sleep(clock, kReceiverPoll));
        // Index 2 is the poll sleep, the only case that looks again; cancellation and the deadline
        // end the wait.
        if (woke.index() != 2) co_return;
    }
}

}  // namespace qx::providers
