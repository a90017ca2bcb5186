#pragma once

// The main thread's run loop of the simulated world. Work performed on it runs only on the
// thread that turns the loop, while it turns it: on the platform that is the main thread,
// which turns its loop whenever it waits for something in slices, so that main-thread work
// queued meanwhile still runs.
//
//     auto loop = world.main_run_loop();
//     loop->perform([] { refresh_window(); });        // from any thread
//     while (!answered) loop->run_for(50ms);          // on the main thread: runs it
//
// Its time is the system's monotonic clock, also on a world whose host clock is virtual:
// the loop stands for the platform's own event loop, not for timed audio work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace simplat {

class RunLoop {
public:
    // Queues `block` to run, after the blocks performed before it, the next time the loop
    // turns. Any thread.
    void perform(std::function<void()> block);
    // Runs performed blocks in order on the calling thread, and waits for more, until
    // `duration` has passed; returns at once after the ready blocks for a zero duration.
    void run_for(std::chrono::nanoseconds duration);

    // Control face: how many times the loop was run, and for how long the last time.
    [[nodiscard]] std::uint64_t turns() const;
    [[nodiscard]] std::chrono::nanoseconds last_turn() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable performed_;
    std::deque<std::function<void()>> blocks_;     // guarded by mutex_
    std::uint64_t turns_ = 0;                      // guarded by mutex_
    std::chrono::nanoseconds last_turn_{0};        // guarded by mutex_
};

}  // namespace simplat
