/*
 * Runs posted blocks in order on whichever thread calls run_for. perform appends under the mutex
 * and wakes the loop, which returns once its time is up and the list is empty.
 */
#include "simplat/run_loop.hpp"

#include <utility>

namespace simplat {

void RunLoop::perform(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    performed_.notify_all();
}

void RunLoop::run_for(std::chrono::nanoseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    ++turns_;
    last_turn_ = duration;
    for (;;) {
        while (!blocks_.empty()) {
            std::function<void()> block = std::move(blocks_.front());
            blocks_.pop_front();
            // The block runs without the lock, so it may call perform itself.
            lock.unlock();
            block();
            lock.lock();
        }
        // Tested only after the list is drained, so a duration of zero still runs what was posted.
        if (std::chrono::steady_clock::now() >= end) {
            return;
        }
        performed_.wait_until(lock, end, [&] { return !blocks_.empty(); });
    }
}

std::uint64_t RunLoop::turns() const {
    std::lock_guard lock(mutex_);
    return turns_;
}

std::chrono::nanoseconds RunLoop::last_turn() const {
    std::lock_guard lock(mutex_);
    return last_turn_;
}

}  // namespace simplat
