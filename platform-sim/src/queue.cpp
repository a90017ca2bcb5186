/*
 * Runs blocks on queues at once, after a delay or at an interval, with all shared state guarded by
 * the one Core mutex. async appends to the queue's fifo through the core, while sync takes the
 * queue over and runs blocks on the calling thread. The timed calls put a TimedWork on the core's
 * timeline under a key in ticks. The Work and Timer handles share that TimedWork, and cancelling
 * through them takes the entry off again.
 */
#include "simplat/queue.hpp"

#include <stdexcept>

#include "core.hpp"
#include "simplat/host_clock.hpp"

namespace simplat {

using detail::Block;
using detail::Core;
using detail::TimedEntry;
using detail::TimedWork;

namespace {

// Cancels timed work: takes it off the timeline; true when it had not started.
bool cancel_work(const std::shared_ptr<TimedWork>& work) {
    if (!work) {
        return false;
    }
    // The core is held weakly, so a handle may outlive its world; cancel then reports false.
    auto core = work->core.lock();
    if (!core) {
        return false;
    }
    std::lock_guard lock(core->mutex);
    // Read before the flag is set, so a second cancel returns false.
    const bool waiting = !work->cancelled && !work->started;
    work->cancelled = true;
    if (work->key) {
        core->timed.erase(*work->key);
        work->key.reset();
    }
    return waiting;
}

// A negative delay counts as zero, so the deadline is not put before the current time.
std::uint64_t ticks_after(std::chrono::nanoseconds delay) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
    return host_clock::now() + host_clock::ns_to_ticks(ns);
}

}  // namespace

bool Work::cancel() { return cancel_work(state_); }

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Destroying a Timer or assigning over it ends its schedule, so the handle has to be kept for as
// long as the block should fire.
Timer::~Timer() { cancel(); }

void Timer::cancel() {
    cancel_work(state_);
    state_.reset();
}

bool Timer::active() const { return state_ != nullptr; }

Queue::Queue(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), state_(std::make_shared<detail::QueueState>(std::move(label))) {}

Queue::~Queue() = default;

const std::string& Queue::label() const { return state_->label; }

void Queue::async(std::function<void()> block) {
    std::lock_guard lock(core_->mutex);
    core_->enqueue(state_, Block{std::move(block), nullptr});
}

void Queue::sync(const std::function<void()>& block) {
    std::unique_lock lock(core_->mutex);
    // Waiting below would never end here, because the queue is given up only when the calling
    // block returns.
    if (state_->held && state_->holder == std::this_thread::get_id()) {
        throw std::logic_error("sync on queue \"" + state_->label + "\" from its own block");
    }
    core_->changed.wait(lock, [&] { return !state_->held; });
    state_->held = true;
    state_->holder = std::this_thread::get_id();
    // Run the blocks queued before this one, in order, then this one.
    std::size_t earlier = state_->fifo.size();
    // Gives the queue back on every way out, a throwing block included. The flag is guarded by the
    // mutex, so the lock is retaken first if a block was running without it.
    struct Release {
        Core* core;
        detail::QueueState* queue;
        std::unique_lock<std::mutex>& lock;
        ~Release() {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            queue->held = false;
            core->changed.notify_all();
        }
    } release{core_.get(), state_.get(), lock};
    // With 2 blocks queued and a third added meanwhile, the 2 run, then the caller's block, and
    // the third stays in the fifo.
    while (earlier-- > 0 && !state_->fifo.empty()) {
        Block next = std::move(state_->fifo.front());
        state_->fifo.pop_front();
        // A cancelled block is dropped unrun but still uses up one of the counted places.
        if (next.live && !next.live->load()) {
            continue;
        }
        lock.unlock();
        detail::run_as_block(state_.get(), next.fn);
        lock.lock();
    }
    lock.unlock();
    detail::run_as_block(state_.get(), block);
}

Work Queue::after(std::chrono::nanoseconds delay, std::function<void()> block) {
    auto work = std::make_shared<TimedWork>();
    work->core = core_;
    work->queue = state_;
    work->block = std::move(block);
    std::lock_guard lock(core_->mutex);
    // The key is stored under the same lock that schedules the entry, so nobody holding the mutex
    // sees the work on the timeline without it.
    work->key = core_->schedule(ticks_after(delay), TimedEntry{work, kNoObject});
    Work handle;
    handle.state_ = std::move(work);
    return handle;
}

Timer Queue::timer(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> block) {
    auto work = std::make_shared<TimedWork>();
    work->core = core_;
    work->queue = state_;
    work->block = std::move(block);
    const auto interval_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, interval.count()));
    work->interval_ticks = host_clock::ns_to_ticks(interval_ns);
    // A positive interval too short for one tick is raised to 1, which keeps it apart from an
    // interval of zero.
    if (interval_ns > 0 && work->interval_ticks == 0) {
        work->interval_ticks = 1;
    }
    std::lock_guard lock(core_->mutex);
    work->key = core_->schedule(ticks_after(first), TimedEntry{work, kNoObject});
    Timer handle;
    handle.state_ = std::move(work);
    return handle;
}

bool Queue::is_current() const { return detail::current_queue() == state_.get(); }

}  // namespace simplat
