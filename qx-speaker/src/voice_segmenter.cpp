#include "qx/speaker/voice_segmenter.hpp"

#include <algorithm>
#include <cmath>

namespace qx::speaker {

namespace {

constexpr std::uint64_t kHangover = std::uint64_t{VoiceSegmenter::kHangoverMs} * VoiceSegmenter::kSamplesPerMs;
constexpr std::uint64_t kMinSpeech = std::uint64_t{VoiceSegmenter::kMinSpeechMs} * VoiceSegmenter::kSamplesPerMs;
constexpr std::uint64_t kMaxSpeech = std::uint64_t{VoiceSegmenter::kMaxSpeechMs} * VoiceSegmenter::kSamplesPerMs;

}  // namespace

std::vector<VoicedSegment> VoiceSegmenter::push(std::span<const float> samples) {
    std::vector<VoicedSegment> out;
    // The gate reads full-scale audio: a sample past it is clipped, so that one loud
    // frame cannot lift the peak (and with it the threshold) out of reach of speech.
    for (float s : samples) {
        frame_.push_back(std::isfinite(s) ? std::clamp(s, -1.0F, 1.0F) : 0.0F);
        if (frame_.size() == kFrame) gate_step(out);
    }
    return out;
}

std::vector<VoicedSegment> VoiceSegmenter::skip(std::uint64_t samples) {
    std::vector<VoicedSegment> out;
    if (samples == 0) return out;
    if (open_) close(out);
    frame_pos_ += frame_.size() + samples;
    frame_.clear();
    return out;
}

void VoiceSegmenter::gate_step(std::vector<VoicedSegment>& out) {
    // Level of the frame.
    float sum = 0.0F;
    for (float s : frame_) sum += s * s;
    const float rms = std::sqrt(sum / static_cast<float>(kFrame));

    // The floor creeps up unless the level is below it; the peak decays slowly
    // (fmax keeps the number when the other side is NaN).
    if (rms < noise_floor_) {
        noise_floor_ = 0.8F * noise_floor_ + 0.2F * rms;
    } else {
        noise_floor_ *= 1.002F;
    }
    noise_floor_ = std::max(noise_floor_, 0.000001F);
    peak_ = std::fmax(rms, peak_ * 0.9995F);
    const float threshold = std::fmax(std::fmax(peak_ * 0.05F, noise_floor_ * 4.0F), 0.0018F);
    const bool voiced = rms > threshold;
    const std::uint64_t frame_end = frame_pos_ + kFrame;

    if (!open_) {
        // A voiced frame opens a segment.
        if (voiced) open_ = Open{.samples = frame_, .start = frame_pos_, .last_voiced_end = frame_end};
    } else {
        // An open segment grows until the hangover runs out or it reaches its maximum.
        open_->samples.insert(open_->samples.end(), frame_.begin(), frame_.end());
        if (voiced) open_->last_voiced_end = frame_end;
        if (frame_end - open_->last_voiced_end >= kHangover || frame_end - open_->start >= kMaxSpeech) close(out);
    }
    // The next frame.
    frame_pos_ = frame_end;
    frame_.clear();
}

void VoiceSegmenter::close(std::vector<VoicedSegment>& out) {
    Open seg = std::move(*open_);
    open_.reset();
    const std::uint64_t end = std::max(seg.last_voiced_end, seg.start);
    if (end - seg.start < kMinSpeech) return;
    const std::uint64_t keep = std::min<std::uint64_t>(end - seg.start, seg.samples.size());
    seg.samples.resize(keep);
    out.push_back(VoicedSegment{.samples = std::move(seg.samples), .start = seg.start, .end = end});
}

}  // namespace qx::speaker
