#pragma once

// Sleeping on a RuntimeClock, and the timer branches of select.
//
//     co_await rt::sleep(clock, 200ms);
//     co_await rt::wait_deadline(clock, drain_deadline);       // nullopt: never completes
//     auto r = co_await rt::select(rt::biased, rt::on_recv(rx), rt::on_deadline(clock, drain_deadline));

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/runtime_clock.hpp"

namespace qx::rt {

// Completes at `deadline` on `clock` (soon when it has passed). Throws
// system_error(operation_aborted) when cancelled.
boost::asio::awaitable<void> sleep_until(RuntimeClock& clock, Instant deadline);
// Completes `d` from now on `clock`.
boost::asio::awaitable<void> sleep(RuntimeClock& clock, Duration d);
// Completes at `deadline`; with no deadline it stays pending until cancelled.
boost::asio::awaitable<void> wait_deadline(RuntimeClock& clock, std::optional<Instant> deadline);

// A select branch ready once `clock` reaches the deadline; never ready without one.
class DeadlineBranch {
public:
    struct Reached {};
    using result_type = Reached;
    DeadlineBranch(RuntimeClock& clock, std::optional<Instant> deadline) : clock_(&clock), deadline_(deadline) {}
    std::optional<Reached> poll() const {
        if (deadline_ && clock_->now() >= *deadline_) return Reached{};
        return std::nullopt;
    }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return async_sleep_until(*clock_, deadline_.value_or(Instant::max()), std::forward<CompletionToken>(token));
    }

private:
    RuntimeClock* clock_;
    std::optional<Instant> deadline_;
};

[[nodiscard]] inline DeadlineBranch on_deadline(RuntimeClock& clock, std::optional<Instant> deadline) {
    return DeadlineBranch(clock, deadline);
}
// Ready `d` after this call.
[[nodiscard]] inline DeadlineBranch on_sleep(RuntimeClock& clock, Duration d) {
    return DeadlineBranch(clock, clock.now() + d);
}

}  // namespace qx::rt
