#pragma once

#include <cstdint>

namespace qx::aoq::detail {

// The pacer's absolute-time schedule on the monotonic clock, in nanoseconds.
inline constexpr std::uint64_t kPacerPeriodNs = 20'000'000;  // one 20 ms frame
inline constexpr std::uint64_t kPacerMaxLagPeriods = 10;     // lag beyond which it resynchronises

struct PacerStep {
    std::uint64_t deadline = 0;  // when the next frame is due
    bool wait = false;           // sleep until `deadline` before sending it
};

// The schedule after a frame that was due at `deadline` left at `now`: the next frame
// is due one period later. When `now` is already more than 10 periods past that, the
// missed frames are not sent in a burst: the next one leaves at once and the schedule
// restarts from `now`.
[[nodiscard]] constexpr PacerStep next_pacer_step(std::uint64_t deadline, std::uint64_t now,
                                                  std::uint64_t period = kPacerPeriodNs) noexcept {
    const std::uint64_t next = deadline + period;
    if (now > next && now - next > kPacerMaxLagPeriods * period) return PacerStep{now, false};
    return PacerStep{next, true};
}

}  // namespace qx::aoq::detail
