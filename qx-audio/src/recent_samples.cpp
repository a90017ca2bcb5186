/*
 * Keeps the latest samples up to a limit in a vector that grows first and is then overwritten in a
 * circle. The oldest index stays 0 until the vector is full, and a mutex guards both.
 */
#include "qx/audio/recent_samples.hpp"

#include <algorithm>

namespace qx::audio {

void RecentSamples::append(std::span<const float> samples) {
    if (limit_ == 0) return;
    if (samples.size() > limit_) samples = samples.last(limit_);
    std::lock_guard lock(mutex_);
    // Fill up to the limit, then overwrite from the oldest on, in at most two copies.
    const std::size_t fill = std::min(samples.size(), limit_ - samples_.size());
    samples_.insert(samples_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(fill));
    samples = samples.subspan(fill);
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), limit_ - oldest_);
        std::copy_n(samples.begin(), n, samples_.begin() + static_cast<std::ptrdiff_t>(oldest_));
        // With a limit of 4 and the oldest at 3, two new samples fill slot 3, then slot 0, leaving
        // the oldest at 1.
        oldest_ = oldest_ + n == limit_ ? 0 : oldest_ + n;
        samples = samples.subspan(n);
    }
}

std::vector<float> RecentSamples::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    out.reserve(samples_.size());
    // From the oldest to the end, then the wrapped front, which restores arrival order.
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(oldest_), samples_.end());
    out.insert(out.end(), samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    return out;
}

std::size_t RecentSamples::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::size_t RecentSamples::room() const {
    std::lock_guard lock(mutex_);
    return samples_.capacity();
}

}  // namespace qx::audio
