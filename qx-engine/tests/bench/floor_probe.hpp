#pragma once

// The floors the real-time benchmark measures the session against: what this machine
// charges, at this moment, for the session's wake-ups alone. Each probe wakes in the
// pattern of one side of the session and does nothing per wake-up, so that the
// session's CPU minus the probe's is the work the session itself does.
//
//   RuntimeFloor  an io_context run by the session's runtime threads (same count, same
//                 concurrency hint) with one timer on the streams' 20 ms tick grid (whole
//                 periods on the steady clock, missed ticks skipped) and one on the health
//                 task's 66 ms period (the first at once, missed ticks in a burst), each a
//                 bare completion handler that re-arms its timer
//   DriverFloor   one thread on the fake backend's block grid: a condition variable's
//                 timed wait for the next instant of the grid, as the backend's driver
//                 thread waits, and nothing moved per block
//
//     RuntimeFloor engine_floor(kRuntimeThreads, hint, kRunTick, kHealthTickPeriod);
//     DriverFloor backend_floor(10ms);
//     std::this_thread::sleep_for(30s);   // their threads' CPU is read from /proc meanwhile

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qx/thread_name.hpp"

namespace qx::engine::bench {

// The thread names of the probes.
inline constexpr const char* kRuntimeFloorThread = "qx-floor-rt";
inline constexpr const char* kDriverFloorThread = "qx-floor-audio";

class RuntimeFloor {
public:
    using Clock = std::chrono::steady_clock;

    RuntimeFloor(unsigned threads, int concurrency_hint, Clock::duration grid, Clock::duration period)
        : ioc_(concurrency_hint), grid_timer_(ioc_), period_timer_(ioc_), grid_(grid), period_(period) {
        const Clock::time_point now = Clock::now();
        grid_timer_.expires_at(now - now.time_since_epoch() % grid_ + grid_);
        period_timer_.expires_at(now);
        arm_grid();
        arm_period();
        for (unsigned i = 0; i < threads; ++i) {
            runners_.emplace_back([this] {
                set_current_thread_name(kRuntimeFloorThread);
                ioc_.run();
            });
        }
    }
    RuntimeFloor(const RuntimeFloor&) = delete;
    RuntimeFloor& operator=(const RuntimeFloor&) = delete;
    ~RuntimeFloor() {
        ioc_.stop();
        for (auto& t : runners_) t.join();
    }

private:
    // The next instant of the grid after the one just due, skipping those already past.
    void arm_grid() {
        grid_timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            const Clock::time_point now = Clock::now();
            Clock::time_point next = grid_timer_.expiry() + grid_;
            if (next <= now) next += ((now - next) / grid_ + 1) * grid_;
            grid_timer_.expires_at(next);
            arm_grid();
        });
    }
    // One period after the tick just due, however late it ran.
    void arm_period() {
        period_timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            period_timer_.expires_at(period_timer_.expiry() + period_);
            arm_period();
        });
    }

    boost::asio::io_context ioc_;
    boost::asio::steady_timer grid_timer_;    // used by one handler at a time
    boost::asio::steady_timer period_timer_;  // used by one handler at a time
    const Clock::duration grid_;
    const Clock::duration period_;
    std::vector<std::thread> runners_;
};

class DriverFloor {
public:
    using Clock = std::chrono::steady_clock;

    explicit DriverFloor(Clock::duration period) : period_(period), thread_([this] { run(); }) {}
    DriverFloor(const DriverFloor&) = delete;
    DriverFloor& operator=(const DriverFloor&) = delete;
    ~DriverFloor() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run() {
        set_current_thread_name(kDriverFloorThread);
        const Clock::time_point epoch = Clock::now();
        Clock::time_point due = epoch;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const Clock::time_point now = Clock::now();
            if (due > now) {
                wake_.wait_until(lock, due);
                continue;
            }
            due = epoch + ((now - epoch) / period_ + 1) * period_;  // the next instant of the grid
        }
    }

    const Clock::duration period_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the probe is stopping
    bool stopping_ = false;         // guarded by mutex_
    std::thread thread_;
};

}  // namespace qx::engine::bench
