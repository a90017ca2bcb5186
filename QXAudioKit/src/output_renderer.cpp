/*
 * Fills an output buffer list of any length from a mono render callback, working in chunks of at
 * most kChunkFrames so the scratch buffer allocated in the constructor suffices, and going through
 * a resampler when the output rate is not canonical.
 */
#include "qxak/output_renderer.hpp"

#include <algorithm>

#include "qxak/error.hpp"

namespace qxak {

OutputRenderer::OutputRenderer(RenderCallback source, double output_rate) : source_(source) {
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (!(output_rate > 0)) {
        throw QXAKError(QXAK_E_FORMAT, "output sample rate is " + rate_text(output_rate));
    }
    mono_.assign(kChunkFrames, 0.0f);
    if (!is_canonical_rate(output_rate)) {
        resampler_.emplace(kChunkFrames, source, output_rate);
    }
}

void OutputRenderer::render(simplat::BufferList& list) {
    const std::uint32_t n = frame_count(list);
    float* mono = mono_.data();
    for (std::uint32_t offset = 0; offset < n; offset += kChunkFrames) {
        const std::uint32_t d = std::min(n - offset, kChunkFrames);
        if (resampler_) {
            std::uint32_t made = 0;
            if (resampler_->fill(mono, d, &made) != simplat::Status::kOk) {
                std::fill(mono, mono + d, 0.0f);
            } else if (made < d) {
                std::fill(mono + made, mono + d, 0.0f);
            }
        } else {
            const std::uint32_t wrote = source_.function(source_.context, mono, d);
            // A short answer is padded with silence: 100 frames written of 256 leaves 156 zeros.
            if (wrote < d) {
                std::fill(mono + wrote, mono + d, 0.0f);
            }
        }
        fan_out(mono, d, list, offset);
    }
}

}  // namespace qxak
