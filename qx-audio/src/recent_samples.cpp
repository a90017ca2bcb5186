#include "qx/audio/recent_samples.hpp"

#include <algorithm>

namespace qx::audio {

void RecentSamples::append(std::span<const float> samples) {
    if (limit_ == 0) return;
    if (samples.size() > limit_) samples = samples.last(limit_);
    std::lock_guard lock(mutex_);
    for (float s : samples) {
        if (samples_.size() < limit_) {
            samples_.push_back(s);
        } else {
            samples_[oldest_] = s;
            oldest_ = oldest_ + 1 == limit_ ? 0 : oldest_ + 1;
        }
    }
}

std::vector<float> RecentSamples::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    out.reserve(samples_.size());
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(oldest_), samples_.end());
    out.insert(out.end(), samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    return out;
}

std::size_t RecentSamples::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

}  // namespace qx::audio
