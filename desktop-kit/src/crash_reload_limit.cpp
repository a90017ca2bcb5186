/*
 * Decides whether pages may reload at once after their web process ended or must wait, from the
 * reloads of the last minute. An empty answer from on_ending means reload now, already counted; a
 * pause is counted only when the caller reports its end through reload_after_pause.
 */
#include "qx/kit/crash_reload_limit.hpp"

#include <algorithm>

namespace qx::kit {
namespace {
constexpr auto k_minute = std::chrono::minutes(1);
}  // namespace

void CrashReloadLimit::forget_before(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= k_minute) reloads_.pop_front();
}

std::optional<std::chrono::milliseconds> CrashReloadLimit::on_ending(Clock::time_point now) {
    forget_before(now);
    if (reloads_.empty()) pauses_ = 0;
    if (reloads_.size() < k_per_minute) {
        reloads_.push_back(now);
        return std::nullopt;
    }
    // Doubles with each pause, from 1 to 32 times the first, up to k_longest_pause.
    const auto grown = std::min<std::chrono::milliseconds>(k_longest_pause, k_first_pause * (1 << std::min(pauses_, 5)));
    ++pauses_;
    // Until the oldest reload of the minute has left it, rounded up to the millisecond.
    const auto until_room = std::chrono::ceil<std::chrono::milliseconds>(reloads_[reloads_.size() - k_per_minute] + k_minute - now);
    return std::max(grown, until_room);
}

void CrashReloadLimit::reload_after_pause(Clock::time_point now) {
    forget_before(now);
    reloads_.push_back(now);
}

std::size_t CrashReloadLimit::reloads_in_minute(Clock::time_point now) {
    forget_before(now);
    return reloads_.size();
}

}  // namespace qx::kit
