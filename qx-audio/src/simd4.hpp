#pragma once

// Four floats for the FFT and the resampler's spectral step. GCC lowers the arithmetic
// to SSE on x86-64 (SSE2 is the baseline, so no special build flags) and to whatever the
// target has elsewhere. Loads and stores go through memcpy: the loops reach arrays at
// any offset, and unaligned moves cost nothing extra on aligned data.

#include <cstring>

namespace qx::audio::detail::simd {

using v4 = float __attribute__((vector_size(16)));
using v4i = int __attribute__((vector_size(16)));

inline v4 load(const float* p) noexcept {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, v4 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline v4 reversed(v4 v) noexcept { return __builtin_shuffle(v, v4i{3, 2, 1, 0}); }

}  // namespace qx::audio::detail::simd
