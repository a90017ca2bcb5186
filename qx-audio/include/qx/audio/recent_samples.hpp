#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace qx::audio {

// A mutex-guarded record of the most recent samples appended to it, up to a fixed
// limit; older samples are overwritten. Memory grows with use up to the limit: room for
// the limit is reserved at once (address space only; pages are taken as samples arrive),
// so that an append, which a render thread makes every block, never moves the record
// (megabytes copied on that thread, and a wait for the allocator on a busy machine).
class RecentSamples {
public:
    explicit RecentSamples(std::size_t limit) : limit_(limit) { samples_.reserve(limit_); }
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
    // The samples the record has room for without growing (the limit, from the start).
    [[nodiscard]] std::size_t room() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;  // guarded by mutex_; a circular buffer once it reaches limit_
    std::size_t oldest_ = 0;      // guarded by mutex_; index of the oldest sample once full
};

}  // namespace qx::audio
