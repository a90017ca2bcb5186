/*
 * A clock whose time moves only through advance(). Waits sit in state_->timers, keyed by their
 * deadline in nanoseconds, and advance() takes out the due ones under the mutex and lets them go
 * after it is released. The overload with an io_context walks from deadline to deadline and runs
 * the ready handlers after each step, so a task woken midway sees the time it waited for.
 */
#include "qx/rt/virtual_clock.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace qx::rt {

namespace {
constexpr std::int64_t start_ns = 1'000'000'000'000;  // 1000 s after the monotonic epoch

std::int64_t to_ns(Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

std::size_t run_until_idle(boost::asio::io_context& ioc) {
    std::size_t total = 0;
    for (;;) {
        // poll() stops a context that has run out of work, and a stopped one runs nothing until
        // restarted.
        ioc.restart();
        const std::size_t n = ioc.poll();
        if (n == 0) return total;
        total += n;
    }
}

VirtualClock::VirtualClock(std::int64_t unix_ms) : state_(std::make_shared<State>()) {
    state_->now_ns = start_ns;
    state_->start_ns = start_ns;
    state_->unix_base_ms = unix_ms;
}

VirtualClock::~VirtualClock() = default;

Instant VirtualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return Instant(std::chrono::nanoseconds(state_->now_ns));
}

std::int64_t VirtualClock::unix_ms() const {
    std::lock_guard lock(state_->mutex);
    // Whole milliseconds only: 1.9 ms after the start adds 1.
    return state_->unix_base_ms + (state_->now_ns - state_->start_ns) / 1'000'000;
}

std::int64_t VirtualClock::unix_us() const {
    std::lock_guard lock(state_->mutex);
    return state_->unix_base_ms * 1000 + (state_->now_ns - state_->start_ns) / 1000;
}

void VirtualClock::async_wait_until(Instant deadline, boost::asio::any_io_executor ex, WaitHandler handler) {
    State* s = state_.get();
    // A deadline at or before the current time makes the predicate below true from the outset.
    const std::int64_t key = to_ns(deadline);
    // Completions are posted to the waiting task's own I/O executor.
    detail::async_wait_until(state_, s->mutex, s->timers, [s, key] { return s->now_ns >= key; },
                             boost::asio::bind_executor(std::move(ex), std::move(handler)), key);
}

void VirtualClock::advance(Duration d) {
    // Declared before the lock, so it is destroyed once the mutex is free.
    detail::TakenWaiters due;
    std::lock_guard lock(state_->mutex);
    // One jump: a wait due halfway through the span completes with the clock already at its end.
    state_->now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    due = state_->timers.take_due(state_->now_ns);
}

void VirtualClock::advance(boost::asio::io_context& ioc, Duration d) {
    // Tasks not yet run get to set their timers from the old time, before the target is fixed.
    run_until_idle(ioc);
    std::int64_t target = 0;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    for (;;) {
        // Step to the earliest due timer within the span (or the span's end) and fire it.
        bool last = false;
        {
            detail::TakenWaiters due;
            std::lock_guard lock(state_->mutex);
            std::int64_t next = 0;
            // From 0 with a span of 10 and timers at 3 and 7, the steps go to 3, 7 and 10.
            if (!state_->timers.min_key(next) || next > target) {
                next = target;
                last = true;
            }
            // A timer may be overdue already; time must not run backwards to meet it.
            if (next > state_->now_ns) state_->now_ns = next;
            due = state_->timers.take_due(state_->now_ns);
        }
        // Let everything woken run (and set new timers) before the next step.
        run_until_idle(ioc);
        if (last) {
            // A woken task may have set a timer that is already due.
            std::int64_t next = 0;
            std::lock_guard lock(state_->mutex);
            // Otherwise another pass fires that timer without moving the time.
            if (!state_->timers.min_key(next) || next > state_->now_ns) return;
        }
    }
}

std::size_t VirtualClock::pending_timers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

bool VirtualClock::next_deadline(Instant& out) const {
    std::lock_guard lock(state_->mutex);
    std::int64_t next = 0;
    if (!state_->timers.min_key(next)) return false;
    // Written only on success; with no timers the caller's value stays as it was.
    out = Instant(std::chrono::nanoseconds(next));
    return true;
}

}  // namespace qx::rt
