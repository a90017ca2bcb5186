#pragma once

// At most one log line per period for a kind of line that outside input can cause at any
// rate: the lines in between are held back and counted, and the next line that goes out
// says how many were left out. Where no next line comes (a flood that stops), a timer set
// for the end of the period writes the count on its own:
//
//     static log::Throttle refused(std::chrono::seconds(1));
//     if (auto left_out = refused.admit(clock.now())) log::info(target, "refused", {{"leftOut", *left_out}});
//     else if (auto end = refused.arm_flush()) /* at *end: */ if (auto n = refused.flush(clock.now())) ...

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

    // When lines are held back and no flush is armed yet: arms one and returns the end of
    // the period, when flush() is to be called; otherwise none. Any thread.
    [[nodiscard]] std::optional<Clock::Instant> arm_flush();

    // The armed flush at `now`: when lines are still held back and the period has ended,
    // their count, which the caller writes as the period's line (the next period starts
    // now); none when a line that went out in the meantime carried the count, or the
    // period has not ended (arm_flush() then tells whether to wait again). Any thread.
    [[nodiscard]] std::optional<std::uint64_t> flush(Clock::Instant now);

private:
    std::chrono::nanoseconds period_;
    std::mutex mutex_;
    std::optional<Clock::Instant> last_;  // guarded by mutex_
    std::uint64_t held_back_ = 0;         // guarded by mutex_
    bool flush_armed_ = false;            // guarded by mutex_
};

}  // namespace qx::log
