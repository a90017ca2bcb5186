#pragma once

// At most one log line per period for a kind of line that outside input can cause at any
// rate: the lines in between are held back and counted, and the next line that goes out
// says how many were left out.
//
//     static log::Throttle refused(std::chrono::seconds(1));
//     if (auto left_out = refused.admit(clock.now())) log::info(target, "refused", {{"leftOut", *left_out}});

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "qx/clock.hpp"

namespace qx::log {

class Throttle {
public:
    explicit Throttle(std::chrono::nanoseconds period) : period_(period) {}

    // Whether a line at `now` goes out: the first one does, and then the first one at
    // least a period after the last that went out. When it goes out, the number of lines
    // held back since then; otherwise none (and this one is counted). Any thread.
    [[nodiscard]] std::optional<std::uint64_t> admit(Clock::Instant now);

private:
    std::chrono::nanoseconds period_;
    std::mutex mutex_;
    std::optional<Clock::Instant> last_;  // guarded by mutex_
    std::uint64_t held_back_ = 0;         // guarded by mutex_
};

}  // namespace qx::log
