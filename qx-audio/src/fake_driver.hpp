#pragma once

// The one thread that drives every stream of a fake backend. All streams move their
// blocks on one grid of the period (absolute instants, so a block's work does not push
// the next one later): a stream's first block moves at once, the next at the following
// instant of the grid, then one per period. The streams of a session thus share their
// wake-ups: one per period in all rather than one per stream. A wake-up later than a
// whole period drops the blocks it missed and goes on with the next instant of the grid,
// so a loaded machine slows the streams down rather than bursting blocks (the blocks
// dropped are counted). The thread asks for a real-time priority, as a device's I/O
// thread has one (qx/realtime_priority.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::audio::detail {

// One stream's work: one block per call.
class FakeJob {
public:
    virtual ~FakeJob() = default;
    // Moves the block due at `due` on the driver's grid (it may run later than that);
    // runs on the driver's thread only.
    virtual void step(std::chrono::steady_clock::time_point due) noexcept = 0;
    // `blocks` of this job were dropped because the driver woke a whole period late or
    // more; runs on the driver's thread.
    virtual void missed(std::uint64_t blocks) noexcept { (void)blocks; }
    // Lets go of the sink or source; called once the driver no longer runs the job.
    virtual void release() noexcept = 0;
};

class FakeDriver {
public:
    using Clock = std::chrono::steady_clock;

    explicit FakeDriver(std::chrono::nanoseconds period);
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;
    // Stops the thread; jobs still registered are never run again.
    ~FakeDriver();

    // Registers a job whose first block is due at once; starts the thread on first use.
    // Throws std::system_error when the thread cannot start (the job is not kept).
    // Returns the job's ticket for `remove`.
    std::uint64_t add(std::shared_ptr<FakeJob> job);
    // Unregisters a job, waiting for a block it is running to end; from then on the
    // driver never touches it. Does nothing for an unknown ticket.
    void remove(std::uint64_t ticket);
    // Blocks dropped so far because a wake-up came a whole period late or more, summed
    // over the jobs.
    [[nodiscard]] std::uint64_t missed_blocks() const noexcept { return missed_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::uint64_t ticket;
        std::shared_ptr<FakeJob> job;
        Clock::time_point due;
    };

    void run();
    // The first grid instant strictly after `t`.
    [[nodiscard]] Clock::time_point grid_after(Clock::time_point t) const;

    const Clock::duration period_;
    std::mutex mutex_;
    std::condition_variable wake_;      // a job arrived, or the driver is stopping
    std::condition_variable finished_;  // a block ended
    std::vector<Entry> entries_;        // guarded by mutex_
    std::uint64_t next_ticket_ = 1;     // guarded by mutex_
    std::uint64_t running_ = 0;         // guarded by mutex_; the ticket whose block runs now (0: none)
    bool stopping_ = false;             // guarded by mutex_
    Clock::time_point epoch_{};         // guarded by mutex_; the grid's origin, set at the first job
    std::atomic<std::uint64_t> missed_{0};
    std::thread thread_;                // started on first use
};

}  // namespace qx::audio::detail
