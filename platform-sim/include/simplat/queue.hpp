#pragma once

// Serial work queues of the simulated world, standing in for the platform's dispatch
// queues. A queue runs its blocks one at a time in the order they were queued; timed
// work ("after") and repeating timers fire on the world's host clock, so on a virtual
// clock nothing happens until the test advances time (World::advance) or runs the work
// that is ready (World::run_until_idle).
//
//     auto queue = world.make_queue("device io");
//     queue->async([&] { state = 1; });                  // runs at the next run_until_idle
//     simplat::Work retry = queue->after(2s, [&] { reopen(); });
//     retry.cancel();                                     // never runs
//     simplat::Timer health = queue->timer(2s, 2s, [&] { check(); });
//     queue->sync([&] { read = state; });                 // runs here, after the queued blocks
//
// sync runs the block on the calling thread once every block queued before it has run;
// calling it from a block of the same queue would wait for itself, so it throws
// std::logic_error instead. A queue object stays alive while it holds work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace simplat {

class World;

namespace detail {
class Core;
struct QueueState;
struct TimedWork;
}  // namespace detail

// A handle on one piece of timed work; copies share it.
class Work {
public:
    Work() = default;
    // Keeps the work from running if it has not started; true when it was still waiting.
    bool cancel();

private:
    friend class Queue;
    std::shared_ptr<detail::TimedWork> state_;
};

// A repeating timer; it stops when cancelled or when the handle is dropped.
class Timer {
public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Stops the timer: no tick runs after this returns, except one already running.
    void cancel();
    [[nodiscard]] bool active() const;

private:
    friend class Queue;
    std::shared_ptr<detail::TimedWork> state_;
};

class Queue {
public:
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();

    [[nodiscard]] const std::string& label() const;

    // Queues `block` to run after every block queued before it.
    void async(std::function<void()> block);
    // Runs `block` on the calling thread after the blocks queued before it, with the
    // queue held so that nothing else of the queue runs meanwhile.
    void sync(const std::function<void()>& block);
    // Queues `block` once `delay` has passed on the host clock.
    Work after(std::chrono::nanoseconds delay, std::function<void()> block);
    // Queues `block` at `first` from now and then every `interval` (a zero interval
    // fires once). A tick that is still waiting to run when the next one falls due
    // absorbs it, as a platform timer coalesces its events.
    [[nodiscard]] Timer timer(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                              std::function<void()> block);
    // True while the calling thread runs a block of this queue.
    [[nodiscard]] bool is_current() const;

private:
    friend class World;
    Queue(std::shared_ptr<detail::Core> core, std::string label);

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::QueueState> state_;
};

}  // namespace simplat
