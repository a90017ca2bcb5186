/*
 * Measures the loudness of a span of float samples as decibels relative to a full scale of 1.0, by
 * summing the squares and converting their mean to a level held between -100 and 0.
 */
#include "qx/audio/levels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qx::audio {

float sum_of_squares(std::span<const float> samples) noexcept {
    constexpr std::size_t kLanes = 8;
    std::array<float, kLanes> lanes{};
    const std::size_t whole = samples.size() - samples.size() % kLanes;
    const float* s = samples.data();
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += s[i + k] * s[i + k];
    }
    // With 19 samples, the last three go to lanes 0 to 2.
    for (std::size_t i = whole; i < samples.size(); ++i) lanes[i - whole] += s[i] * s[i];
    float sum = 0.0F;
    for (const float lane : lanes) sum += lane;
    return sum;
}

float level_dbfs(float squares, std::size_t count) noexcept {
    if (count == 0) return -100.0F;
    const float rms = std::sqrt(squares / static_cast<float>(count));
    // Written negated so that a NaN also gives the floor; 0.00001 is exactly -100 dB.
    if (!(rms > 0.00001F)) return -100.0F;
    return std::clamp(20.0F * std::log10(rms), -100.0F, 0.0F);
}

float rms_dbfs(std::span<const float> samples) noexcept { return level_dbfs(sum_of_squares(samples), samples.size()); }

}  // namespace qx::audio
