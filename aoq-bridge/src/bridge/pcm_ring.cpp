/*
 * Holds queued samples in a circular array through a read index and a count, from which the write
 * position is derived; dropping and taking samples both advance the read index.
 */
#include "pcm_ring.hpp"

#include <algorithm>

namespace qx::aoq::detail {

bool PcmRing::push(std::span<const std::int16_t> samples) noexcept {
    // Samples older than the newest kCapacity would be dropped again before the end of
    // this call, so they are skipped.
    if (samples.size() > kCapacity) samples = samples.last(kCapacity);
    for (const std::int16_t s : samples) {
        if (count_ == kCapacity) {
            read_ = (read_ + 1) % kCapacity;
            --count_;
        }
        samples_[(read_ + count_) % kCapacity] = s;
        ++count_;
    }
    if (count_ > kBacklogLimit) {
        // With `read_` 0 and 8320 queued, `read_` moves to 6720. Adding before subtracting keeps
        // the unsigned value from wrapping.
        read_ = (read_ + count_ - kBacklogKeep) % kCapacity;
        count_ = kBacklogKeep;
        return false;
    }
    return true;
}

bool PcmRing::take_frame(std::span<std::int16_t, kFrameSamples> frame) noexcept {
    const std::uint32_t needed = primed_ ? kFrameSamples : kPrimeSamples;
    if (count_ < needed) {
        // Leftover samples stay queued and count towards the next 960.
        primed_ = false;
        std::fill(frame.begin(), frame.end(), std::int16_t{0});
        return false;
    }
    primed_ = true;
    for (std::uint32_t i = 0; i < kFrameSamples; ++i) frame[i] = samples_[(read_ + i) % kCapacity];
    read_ = (read_ + kFrameSamples) % kCapacity;
    count_ -= kFrameSamples;
    return true;
}

}  // namespace qx::aoq::detail
