#pragma once

// Cuts a continuous mono 16000 Hz stream into voiced segments with an adaptive energy
// gate over 20 ms frames (320 samples). The gate tracks a slowly rising noise floor and
// a slowly decaying peak; a frame is voiced when its level is above the largest of 5 %
// of the peak, four times the noise floor and an absolute minimum. A segment closes
// 180 ms after its last voiced frame or when it reaches 10 s, and is kept only when it
// holds at least 200 ms from its start to its last voiced frame.
//
//     VoiceSegmenter gate;
//     for (auto& seg : gate.push(block)) embed(seg.samples);
//
// Positions count 16000 Hz samples since the gate started (16 per millisecond).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qx::speaker {

// One voiced stretch of the stream: its samples from `start` up to `end`, the position
// just after its last voiced frame (trailing quiet frames are cut off).
struct VoicedSegment {
    std::vector<float> samples;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

class VoiceSegmenter {
public:
    static constexpr std::uint32_t kFrame = 320;             // 20 ms at 16000 Hz
    static constexpr std::uint32_t kSamplesPerMs = 16;
    static constexpr std::uint32_t kHangoverMs = 180;
    static constexpr std::uint32_t kMinSpeechMs = 200;
    static constexpr std::uint32_t kMaxSpeechMs = 10000;

    // Feeds a block sample by sample; answers the segments it closed, in order.
    // Samples that are not finite count as silence.
    std::vector<VoicedSegment> push(std::span<const float> samples);

    // Skips `samples` positions that were never heard (audio dropped upstream): the
    // open segment closes as if quiet had begun, the incomplete frame is discarded and
    // the next frame starts after the gap. Answers the segment it closed, if kept.
    std::vector<VoicedSegment> skip(std::uint64_t samples);

    // The position of the next sample pushed.
    [[nodiscard]] std::uint64_t position() const { return frame_pos_ + frame_.size(); }
    [[nodiscard]] float noise_floor() const { return noise_floor_; }
    [[nodiscard]] float peak() const { return peak_; }

private:
    struct Open {
        std::vector<float> samples;
        std::uint64_t start = 0;
        std::uint64_t last_voiced_end = 0;
    };

    void gate_step(std::vector<VoicedSegment>& out);
    void close(std::vector<VoicedSegment>& out);

    std::vector<float> frame_;
    std::uint64_t frame_pos_ = 0;
    float noise_floor_ = 0.00045F;
    float peak_ = 0.0F;
    std::optional<Open> open_;
};

}  // namespace qx::speaker
