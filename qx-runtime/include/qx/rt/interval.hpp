#pragma once

// A periodic tick on a RuntimeClock. The first tick is due at the start instant (by
// default: at once), then one every period. When ticks were missed (the task was busy
// or the clock jumped), the behaviour decides what follows:
//   - burst: the missed ticks fire back to back until the schedule has caught up;
//   - skip:  the missed ticks are dropped and the next tick is the next instant of the
//            original schedule (start + k * period) after now.
//
//     rt::Interval tick(clock, 66ms, rt::MissedTick::skip);
//     for (;;) {
//         co_await tick.tick();
//         publish_levels();
//     }

#include <memory>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/rt/runtime_clock.hpp"

namespace qx::rt {

enum class MissedTick { burst, skip };

// The instant of the tick after the one scheduled at `scheduled`, seen at `now`.
[[nodiscard]] Instant next_tick(Instant scheduled, Instant now, Duration period, MissedTick behaviour);

class Interval {
public:
    // Ticks every `period` (positive) from `start` (default: now).
    Interval(RuntimeClock& clock, Duration period, MissedTick behaviour, std::optional<Instant> start = std::nullopt);

    // Waits for the next tick and returns the instant it was scheduled for. Throws
    // system_error(operation_aborted) when cancelled (the tick stays due).
    boost::asio::awaitable<Instant> tick();

    // Without waiting: the tick when it is due (and moves the schedule on), else nullopt.
    std::optional<Instant> poll_tick();
    // The clock's time as the last poll_tick read it: a tick's "now" without another
    // reading of the clock.
    [[nodiscard]] Instant polled_at() const { return polled_at_; }

    // Completes when the next tick is due, without taking it (poll_tick does); signature
    // void(error_code). The waits go through one clock timer, made at the first wait for
    // the waiting handler's executor and kept while that stays the same; waits that
    // overlap (a selector's armed wait and a plain tick()) end apart, each at the tick or
    // at its own cancellation.
    template <class CompletionToken>
    auto async_wait_due(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [this](auto handler) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                timer_for(ex).async_wait_until(next_, RuntimeClock::WaitHandler(std::move(handler)));
            },
            token);
    }

    // When the next tick is due.
    [[nodiscard]] Instant next_due() const { return next_; }
    // Restarts the schedule: the next tick is due one period from now.
    void reset();

    [[nodiscard]] RuntimeClock& clock() const { return *clock_; }
    [[nodiscard]] Duration period() const { return period_; }

private:
    RuntimeClock::Timer& timer_for(const boost::asio::any_io_executor& ex);

    RuntimeClock* clock_;
    Duration period_;
    MissedTick behaviour_;
    Instant next_;
    Instant polled_at_;
    std::unique_ptr<RuntimeClock::Timer> timer_;  // for timer_ex_; made at the first wait
    boost::asio::any_io_executor timer_ex_;
};

// A select branch with the interval's next tick.
class TickBranch {
public:
    using result_type = Instant;
    explicit TickBranch(Interval& interval) : interval_(&interval) {}
    std::optional<Instant> poll() { return interval_->poll_tick(); }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return interval_->async_wait_due(std::forward<CompletionToken>(token));
    }

private:
    Interval* interval_;
};

[[nodiscard]] inline TickBranch on_tick(Interval& interval) { return TickBranch(interval); }

}  // namespace qx::rt
