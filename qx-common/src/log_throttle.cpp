/*
 * Lets one event through per period_ and counts the rest. With a period of 10 s, admit at 0 s
 * returns 0 and calls at 3 s and 7 s are held back; arm_flush then gives 10 s, and flush at 10 s
 * returns 2 and starts a new period.
 */
#include "qx/log_throttle.hpp"

#include <utility>

namespace qx::log {

std::optional<std::uint64_t> Throttle::admit(Clock::Instant now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < period_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    const std::uint64_t left_out = held_back_;
    held_back_ = 0;
    return left_out;
}

std::optional<Clock::Instant> Throttle::arm_flush() {
    std::lock_guard lock(mutex_);
    if (held_back_ == 0 || !last_ || flush_armed_) return std::nullopt;
    flush_armed_ = true;
    return *last_ + period_;
}

std::optional<std::uint64_t> Throttle::flush(Clock::Instant now) {
    std::lock_guard lock(mutex_);
    // Disarmed even when nothing is due, so that arm_flush can hand out a later deadline after an
    // admit has moved last_.
    flush_armed_ = false;
    if (held_back_ == 0 || !last_ || now - *last_ < period_) return std::nullopt;
    last_ = now;
    return std::exchange(held_back_, 0);
}

}  // namespace qx::log
