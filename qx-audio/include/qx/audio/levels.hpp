#pragma once

#include <span>

namespace qx::audio {

// The RMS level of `samples` in dBFS, in [-100, 0]: -100 for silence (RMS of 0.00001
// or less, or no samples at all), 0 for full scale and louder; a sine of amplitude 1.0
// measures about -3.01. One pass, no allocation; the squares are summed in 32-bit
// float, in order.
[[nodiscard]] float rms_dbfs(std::span<const float> samples) noexcept;

}  // namespace qx::audio
