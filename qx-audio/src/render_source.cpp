#include "qx/audio/render_source.hpp"

#include <algorithm>

#include "qx/flow_probe.hpp"

namespace qx::audio {
namespace {

// Adds `in` to `out` at a gain that moves towards `target` by one smoothing step per
// sample; returns the gain reached. Once a step leaves the gain as it was, every later
// step does too (a step depends only on the gain and the target), so the rest of the
// block is mixed at that one gain in a loop the compiler vectorises: the same samples,
// bit for bit, as stepping on.
float mix_ramped(std::span<const float> in, float* out, float gain, float target) noexcept {
    const std::size_t n = in.size();
    std::size_t i = 0;
    for (; i < n; ++i) {
        const float next = gain + (target - gain) * RenderSource::kGainSmoothing;
        if (next == gain) break;
        gain = next;
        out[i] += gain * in[i];
    }
    const float* src = in.data();
    for (; i < n; ++i) out[i] += gain * src[i];
    return gain;
}

// Limits every sample to [-1, 1], NaN passing through as before; branch-free so that it
// vectorises.
void clamp_to_full_scale(std::span<float> out) noexcept {
    for (float& s : out) {
        const float low = s < -1.0F ? -1.0F : s;
        s = low > 1.0F ? 1.0F : low;
    }
}

}  // namespace

MixSource::MixSource(Mode mode_, std::uint64_t max_queued_, RingConsumer ring_, std::shared_ptr<GainCell> gain_)
    : mode(mode_), max_queued(max_queued_), ring(std::move(ring_)), gain(std::move(gain_)),
      current_gain(gain->load()) {}

RenderSource::RenderSource(std::vector<MixSource> sources, std::shared_ptr<StreamCounters> counters)
    : sources_(std::move(sources)), counters_(std::move(counters)) {
    if (!counters_) counters_ = std::make_shared<StreamCounters>();
}

void RenderSource::render(std::span<float> out) noexcept {
    const std::uint64_t frames = out.size();
    std::fill(out.begin(), out.end(), 0.0F);

    StreamCounters& c = *counters_;
    FlowProbe* const probe = flow_probe();
    std::uint64_t most = 0;
    std::uint64_t capped = 0;
    for (std::size_t input = 0; input < sources_.size(); ++input) {
        MixSource& src = sources_[input];
        std::uint64_t queued = src.ring.queued();
        // A latency-capped source drops its oldest frames so that at most max_queued wait.
        if (src.mode == MixSource::Mode::LatencyCapped && queued > src.max_queued + frames) {
            capped += queued - src.max_queued;
            src.ring.consume(queued - src.max_queued);
            queued = src.max_queued;
        }
        const float target = src.gain->load();
        const std::uint64_t n = std::min(queued, frames);
        most = std::max(most, n);
        if (n == 0) {
            // No ramp while a source is silent.
            src.current_gain = target;
            continue;
        }
        auto [a, b] = src.ring.peek(n);
        float g = mix_ramped(a, out.data(), src.current_gain, target);
        g = mix_ramped(b, out.data() + a.size(), g, target);
        src.current_gain = g;
        src.ring.consume(n);
        if (probe) probe->rendered(&c, input, n, flow_now_ns());
    }

    clamp_to_full_scale(out);

    if (capped != 0) c.capped_frames.fetch_add(capped, std::memory_order_relaxed);
    if (most < frames) c.missing_frames.fetch_add(frames - most, std::memory_order_relaxed);
    c.frames.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace qx::audio
