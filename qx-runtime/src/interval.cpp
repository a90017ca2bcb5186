/*
 * Hands out the instants of a periodic schedule. tick() loops over poll_tick(), which returns a
 * due instant and moves next_ on through next_tick(), and waits whenever nothing is due yet.
 */
#include "qx/rt/interval.hpp"

#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>

namespace qx::rt {

Instant next_tick(Instant scheduled, Instant now, Duration period, MissedTick behaviour) {
    const Instant next = scheduled + period;
    if (behaviour == MissedTick::burst || now < next) return next;
    // Skip: the first instant of the schedule after now.
    const auto missed = (now - next) / period + 1;
    // Period 10, scheduled 0, now 35: next is 10, missed is 25 / 10 + 1 = 3, the result 40. At now
    // 30 it is 40 too, strictly after now.
    return next + missed * period;
}

Interval::Interval(RuntimeClock& clock, Duration period, MissedTick behaviour, std::optional<Instant> start)
    : clock_(&clock), period_(period), behaviour_(behaviour), next_(start.value_or(clock.now())), polled_at_(next_) {
    // next_tick() divides by the period, so zero must not get past here.
    if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<Instant> Interval::tick() {
    for (;;) {
        if (auto t = poll_tick()) co_return *t;
        co_await async_wait_due(boost::asio::use_awaitable);
    }
}

std::optional<Instant> Interval::poll_tick() {
    const Instant now = clock_->now();
    polled_at_ = now;
    if (now < next_) return std::nullopt;
    const Instant due = next_;
    next_ = next_tick(due, now, period_, behaviour_);
    return due;
}

void Interval::reset() { next_ = clock_->now() + period_; }

RuntimeClock::Timer& Interval::timer_for(const boost::asio::any_io_executor& ex) {
    if (!timer_ || timer_ex_ != ex) {
        timer_ = clock_->make_timer(ex);
        timer_ex_ = ex;
    }
    return *timer_;
}

}  // namespace qx::rt
