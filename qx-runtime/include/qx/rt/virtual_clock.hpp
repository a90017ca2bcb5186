#pragma once

// A clock for tests: its time moves only when the test advances it, and advancing it
// completes the due timers in deadline order, running the io_context until idle after
// each step, so that a timer set by a woken task inside the advanced span fires too.
//
//     asio::io_context ioc;
//     rt::VirtualClock clock;
//     asio::co_spawn(ioc, session(clock), asio::detached);
//     rt::run_until_idle(ioc);          // everything runs until it waits
//     clock.advance(ioc, 12s);          // timers due within 12 s fire in order
//     EXPECT_EQ(state, "failed");

#include <cstdint>
#include <memory>
#include <mutex>

#include "qx/rt/detail/wait_list.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace boost::asio {
class io_context;
}

namespace qx::rt {

// Runs the handlers of `ioc` that are ready, and those they make ready, until none is
// left; returns the number run. Does not wait for timers or other threads.
std::size_t run_until_idle(boost::asio::io_context& ioc);

class VirtualClock final : public RuntimeClock {
public:
    // Starts at a fixed monotonic instant and the given Unix time.
    explicit VirtualClock(std::int64_t unix_ms = 1'700'000'000'000);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    [[nodiscard]] Instant now() const override;
    [[nodiscard]] std::int64_t unix_ms() const override;
    [[nodiscard]] std::int64_t unix_us() const override;
    void async_wait_until(Instant deadline, boost::asio::any_io_executor ex, WaitHandler handler) override;

    // Moves time forward by `d` in steps: to each due timer's deadline in turn, firing
    // it and running `ioc` until idle, then to the end of the span and runs `ioc` once more.
    void advance(boost::asio::io_context& ioc, Duration d);
    // Moves time forward by `d` and completes every timer due by then, without running
    // anything (the completions are posted to their executors).
    void advance(Duration d);

    // The number of timers waiting.
    [[nodiscard]] std::size_t pending_timers() const;
    // The earliest deadline of a waiting timer; false when none waits.
    bool next_deadline(Instant& out) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::int64_t now_ns = 0;       // monotonic time since the epoch, ns; guarded by mutex
        std::int64_t unix_base_ms = 0; // wall time at now_ns == start; fixed
        std::int64_t start_ns = 0;     // fixed
        detail::WaitList timers;       // keyed by deadline in ns; guarded by mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace qx::rt
