#pragma once

// Shared vocabulary of the kit's real-time sample plumbing: the canonical stream (mono
// 32-bit float at 48000 Hz), the caller's capture and render callbacks, the host clock
// and the walkers over a device's buffer list. Nothing here locks or allocates.

#include <cstdint>

#include "qxak/qxak.h"
#include "simplat/types.hpp"

namespace qxak {

inline constexpr double kCanonicalRate = 48000.0;      // Hz
inline constexpr double kRateTolerance = 0.5;          // Hz; strictly below counts as canonical
inline constexpr std::uint32_t kChunkFrames = 4096;    // most frames handled per step
inline constexpr std::uint32_t kConverterHeadroom = 1024;  // frames added to converter buffers
inline constexpr std::uint32_t kConverterQuality = 96;     // high
inline constexpr std::int32_t kNoMoreData = 0x6E6D6421;    // 'nmd!'

// Whether a stream carries 32-bit float linear PCM, the only format the kit's I/O takes.
[[nodiscard]] bool is_float32_pcm(const simplat::StreamFormat& format);

// Whether `rate` is within the tolerance of 48000 Hz (NaN is not).
[[nodiscard]] bool is_canonical_rate(double rate);

// The caller's capture callback and its context; `function` is never null here.
struct CaptureCallback {
    qxak_capture_fn function = nullptr;
    void* context = nullptr;
};

// The caller's render callback and its context; `function` is never null here.
struct RenderCallback {
    qxak_render_fn function = nullptr;
    void* context = nullptr;
};

// Host ticks to nanoseconds: ns = ticks * numer / denom.
struct HostClock {
    std::uint64_t numer = 1;  // each at least 1
    std::uint64_t denom = 1;

    // The platform's time base now.
    [[nodiscard]] static HostClock read();
    // 128-bit product; saturates at the largest 64-bit value.
    [[nodiscard]] std::uint64_t to_ns(std::uint64_t ticks) const;
};

// The frames a buffer list holds: the smallest count over the buffers with data, 0 when
// none has data.
[[nodiscard]] std::uint32_t frame_count(const simplat::BufferList& list);

// Writes `frames` mono samples at frame `frame_offset` of every buffer with data, into
// every channel of interleaved buffers.
void fan_out(const float* mono, std::uint32_t frames, simplat::BufferList& list, std::uint32_t frame_offset);

// Zeroes every buffer's data.
void silence(simplat::BufferList& list);

}  // namespace qxak
