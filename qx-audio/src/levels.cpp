#include "qx/audio/levels.hpp"

#include <algorithm>
#include <cmath>

namespace qx::audio {

float rms_dbfs(std::span<const float> samples) noexcept {
    if (samples.empty()) return -100.0F;
    float sum = 0.0F;
    for (float s : samples) sum += s * s;
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    if (!(rms > 0.00001F)) return -100.0F;
    return std::clamp(20.0F * std::log10(rms), -100.0F, 0.0F);
}

}  // namespace qx::audio
