#include "qx/log_throttle.hpp"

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

}  // namespace qx::log
