#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qx::aoq::detail {

// The upstream PCM queue between the caller's pushes and the pacer: 2 s of 16 kHz mono
// samples, keeping the newest when it overflows. Not synchronised itself: the session's
// ring lock guards every call.
//
// The pacer takes 20 ms frames (320 samples). It waits until 60 ms (960 samples) are
// queued before the first real frame ("primed"), then takes frames while a whole one is
// queued; when one is short it sends silence and waits for 60 ms again. A caller that
// gets more than 500 ms ahead loses all but the newest 100 ms.
class PcmRing {
public:
    static constexpr std::uint32_t kCapacity = 32000;       // samples (2 s)
    static constexpr std::uint32_t kFrameSamples = 320;     // one 20 ms frame
    static constexpr std::uint32_t kPrimeSamples = 960;     // 60 ms before the first real frame
    static constexpr std::uint32_t kBacklogLimit = 8000;    // 500 ms
    static constexpr std::uint32_t kBacklogKeep = 1600;     // 100 ms kept on overflow

    // Appends the samples (the oldest are dropped while the ring is full), then trims
    // the backlog to the newest 1600 samples when more than 8000 are queued. Returns
    // false when it trimmed.
    bool push(std::span<const std::int16_t> samples) noexcept;

    // Fills `frame` with the next 320 samples and returns true, or with silence and
    // returns false when too few are queued (see the class note).
    bool take_frame(std::span<std::int16_t, kFrameSamples> frame) noexcept;

    [[nodiscard]] std::uint32_t queued() const noexcept { return count_; }
    [[nodiscard]] bool primed() const noexcept { return primed_; }

private:
    std::array<std::int16_t, kCapacity> samples_{};
    std::uint32_t read_ = 0;     // index of the oldest queued sample
    std::uint32_t count_ = 0;    // samples queued
    bool primed_ = false;        // a real frame was taken since the last short one
};

}  // namespace qx::aoq::detail
