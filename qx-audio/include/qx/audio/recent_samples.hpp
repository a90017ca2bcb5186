#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace qx::audio {

// A mutex-guarded record of the most recent samples appended to it, up to a fixed
// limit; older samples are overwritten. Memory grows with use up to the limit.
class RecentSamples {
public:
    explicit RecentSamples(std::size_t limit) : limit_(limit) {}
    RecentSamples(const RecentSamples&) = delete;
    RecentSamples& operator=(const RecentSamples&) = delete;

    // Appends `samples`, forgetting the oldest beyond the limit.
    void append(std::span<const float> samples);
    // The samples kept, oldest first.
    [[nodiscard]] std::vector<float> snapshot() const;
    // The number of samples kept.
    [[nodiscard]] std::size_t size() const;
    // The most samples kept.
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;  // guarded by mutex_; a circular buffer once it reaches limit_
    std::size_t oldest_ = 0;      // guarded by mutex_; index of the oldest sample once full
};

}  // namespace qx::audio
