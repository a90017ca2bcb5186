#pragma once

#include <cstddef>
#include <span>

namespace qx::audio {

// The RMS level of `samples` in dBFS, in [-100, 0]: -100 for silence (RMS of 0.00001
// or less, or no samples at all), 0 for full scale and louder; a sine of amplitude 1.0
// measures about -3.01. One pass, no allocation.
[[nodiscard]] float rms_dbfs(std::span<const float> samples) noexcept;

// The sum of the squares of `samples`, in 32-bit float, summed in eight interleaved
// running sums (so that the loop vectorises) that are added at the end.
[[nodiscard]] float sum_of_squares(std::span<const float> samples) noexcept;

// The level in dBFS, as `rms_dbfs` gives it, of `count` samples whose squares sum to
// `squares`: a buffer's level from the sums of its parts.
[[nodiscard]] float level_dbfs(float squares, std::size_t count) noexcept;

}  // namespace qx::audio
