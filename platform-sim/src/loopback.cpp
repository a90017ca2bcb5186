// The loopback device pair and the world's own ring between its two devices.

#include "simplat/loopback.hpp"

#include <limits>
#include <vector>

#include "core.hpp"
#include "simplat/host_clock.hpp"

namespace simplat {

namespace {

// Samples by sample time in a ring of a power-of-two size; each slot remembers the time
// it holds, so a time never written (or overwritten a lap later) reads as silence.
class RingBackend final : public LoopbackBackend {
public:
    void write(std::int64_t sample_time, const float* samples, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::int64_t t = sample_time + i;
            const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(t) & kMask);
            samples_[slot] = samples[i];
            times_[slot] = t;
        }
    }

    void read(std::int64_t sample_time, float* samples, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::int64_t t = sample_time + i;
            const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(t) & kMask);
            samples[i] = times_[slot] == t ? samples_[slot] : 0.0f;
        }
    }

private:
    static constexpr std::uint64_t kSize = 1u << 17;  // frames, about 2.7 s at 48 kHz
    static constexpr std::uint64_t kMask = kSize - 1;
    std::vector<float> samples_ = std::vector<float>(kSize, 0.0f);
    std::vector<std::int64_t> times_ = std::vector<std::int64_t>(kSize, std::numeric_limits<std::int64_t>::min());
};

}  // namespace

LoopbackPair World::add_loopback_pair(const LoopbackPairSpec& spec) {
    auto link = std::make_shared<detail::LoopbackLink>();
    link->backend = spec.backend ? spec.backend : std::make_shared<RingBackend>();
    link->epoch_ticks = host_clock::now();
    LoopbackPair pair;
    pair.feed = add_device({.uid = spec.feed_uid, .name = spec.feed_name, .transport = transport::kVirtual,
                            .hidden = true, .nominal_rate = 48000, .output_channels = 1});
    pair.mic = add_device({.uid = spec.mic_uid, .name = spec.mic_name, .transport = transport::kVirtual,
                           .nominal_rate = 48000, .input_channels = 1});
    std::lock_guard lock(core_->mutex);
    core_->device(pair.feed)->loop_out = link;
    core_->device(pair.mic)->loop_in = link;
    return pair;
}

}  // namespace simplat
