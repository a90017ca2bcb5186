#pragma once

// How often the pages reload after their web process ended: at most three reloads in any
// minute (a sliding minute, whatever pauses came between). Past that the next reload
// waits out a pause: 10 s at first, doubling up to 5 minutes while the process keeps
// ending, and never shorter than it takes the minute's oldest reload to be a minute old.
// The pauses start from 10 s again once a minute has passed without a reload.
//
//     CrashReloadLimit limit;
//     if (auto pause = limit.on_ending(now)) wait(*pause), limit.reload_after_pause(later);
//     else reload();                          // counted already

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace qx::kit {

class CrashReloadLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t k_per_minute = 3;
    static constexpr std::chrono::seconds k_first_pause{10};
    static constexpr std::chrono::seconds k_longest_pause{300};

    // The web process ended at `now`: no value when a reload may start at once (it is
    // counted), else the pause after which the next one may (reload_after_pause).
    [[nodiscard]] std::optional<std::chrono::milliseconds> on_ending(Clock::time_point now);
    // The reload that ends a pause starts at `now`: it is counted.
    void reload_after_pause(Clock::time_point now);
    // The reloads of the minute before `now`.
    [[nodiscard]] std::size_t reloads_in_minute(Clock::time_point now);

private:
    void forget_before(Clock::time_point now);

    std::deque<Clock::time_point> reloads_;  // their starts, the last minute's
    int pauses_ = 0;                         // since a minute last passed without a reload
};

}  // namespace qx::kit
