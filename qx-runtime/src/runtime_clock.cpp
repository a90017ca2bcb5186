#include "qx/rt/runtime_clock.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qx::rt {
namespace {

namespace asio = boost::asio;

// An Asio timer that runs one wait at a time. A kept timer (RuntimeClock::Timer) knows
// whether its wait is in flight: one that overlaps it gets a timer of its own, so that
// cancelling either (a cancel ends every wait of an Asio timer) ends it alone.
struct ClockTimer {
    explicit ClockTimer(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    // Set as a wait starts, cleared as it completes (before its handler runs, which may
    // start the next one); read as the task's next wait starts. The task's executor
    // orders that after the completion, or before it when the two overlap on one strand
    // (a selector's armed wait beside a plain tick()): the waits of a kept timer, and
    // the cancellations that reach it, all come from its task.
    std::atomic<bool> waiting{false};
};

// Reaches the timer only while it is alive. The caller's cancellation slot keeps it
// after the wait has ended (the caller cannot tell a completion that is queued from a
// wait still running): on a timer made for that one wait, such a late emit reaches
// nothing; a kept timer has then no wait of that caller's left.
struct CancelTimer {
    std::weak_ptr<ClockTimer> timer;
    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto t = timer.lock()) t->timer.cancel();
    }
};

// Starts the wait of `timer` (which has none in flight) until `deadline` for `handler`.
// The wait's completion carries the timer, so the timer lives as long as its wait; the
// handler's cancellation slot gets a canceller that holds it weakly. The slot is left to
// its owner.
void start_wait(const std::shared_ptr<ClockTimer>& timer, Instant deadline, RuntimeClock::WaitHandler handler) {
    if (timer->timer.expiry() != deadline) timer->timer.expires_at(deadline);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelTimer>(timer);
    timer->waiting.store(true, std::memory_order_relaxed);
    timer->timer.async_wait([handler = std::move(handler), timer](boost::system::error_code ec) mutable {
        timer->waiting.store(false, std::memory_order_release);
        std::move(handler)(ec);
    });
}

// A wait on the clock itself, one after another.
class ForwardingTimer final : public RuntimeClock::Timer {
public:
    ForwardingTimer(RuntimeClock& clock, asio::any_io_executor ex) : clock_(clock), ex_(std::move(ex)) {}
    void async_wait_until(Instant deadline, RuntimeClock::WaitHandler handler) override {
        clock_.async_wait_until(deadline, ex_, std::move(handler));
    }

private:
    RuntimeClock& clock_;
    asio::any_io_executor ex_;
};

// One Asio timer for the waits one after another: re-arming costs neither an
// allocation nor the look-up of the timer service. A wait that overlaps the one in
// flight waits on a timer of its own.
class SteadyTimer final : public RuntimeClock::Timer {
public:
    explicit SteadyTimer(asio::any_io_executor ex) : ex_(std::move(ex)), kept_(std::make_shared<ClockTimer>(ex_)) {}
    void async_wait_until(Instant deadline, RuntimeClock::WaitHandler handler) override {
        if (kept_->waiting.load(std::memory_order_acquire)) {
            start_wait(std::make_shared<ClockTimer>(ex_), deadline, std::move(handler));
        } else {
            start_wait(kept_, deadline, std::move(handler));
        }
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<ClockTimer> kept_;
};

class SteadyRuntimeClock final : public RuntimeClock {
public:
    Instant now() const override { return qx::system_clock().now(); }
    std::int64_t unix_ms() const override { return qx::system_clock().unix_ms(); }
    std::int64_t unix_us() const override { return qx::system_clock().unix_us(); }

    // `ex` is the handler's own executor: the completion runs there, as the timer's.
    void async_wait_until(Instant deadline, asio::any_io_executor ex, WaitHandler handler) override {
        start_wait(std::make_shared<ClockTimer>(std::move(ex)), deadline, std::move(handler));
    }
    std::unique_ptr<Timer> make_timer(asio::any_io_executor ex) override {
        return std::make_unique<SteadyTimer>(std::move(ex));
    }
};

}  // namespace

std::unique_ptr<RuntimeClock::Timer> RuntimeClock::make_timer(asio::any_io_executor ex) {
    return std::make_unique<ForwardingTimer>(*this, std::move(ex));
}

RuntimeClock& steady_runtime_clock() {
    static SteadyRuntimeClock clock;
    return clock;
}

}  // namespace qx::rt
