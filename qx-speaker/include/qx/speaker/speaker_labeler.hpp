#pragma once

// The speaker labeller: tells the remote speakers of a meeting apart by their voices.
// It hears the meeting audio (48000 Hz, resampled to 16000 Hz), cuts it into voiced
// segments, embeds and clusters them into speakers, and attributes each provider item
// (known by its speech boundary) to the speaker whose segments overlap it most. Every
// change of attribution is handed to `apply` with the speaker key ("v1" for id 0).
//
// `SpeakerLabeler` is the state, driven one message at a time (tests drive it
// directly); `start_speaker_labels` runs it on its own thread "speaker-labels" until
// every sender of its queue is gone.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qx/audio/resampler.hpp"
#include "qx/speaker/embedding_extractor.hpp"
#include "qx/speaker/speaker_clusterer.hpp"
#include "qx/speaker/speaker_input.hpp"
#include "qx/speaker/voice_segmenter.hpp"

namespace qx::speaker {

// One provider item as the labeller sees it; positions on the 16000 Hz clock.
struct PieceSpan {
    std::string item_id;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    std::optional<std::uint32_t> speaker;  // last attributed
};

// An attribution that changed.
struct SpeakerChange {
    std::string item_id;
    std::uint32_t speaker = 0;
    friend bool operator==(const SpeakerChange&, const SpeakerChange&) = default;
};

// "v" followed by id + 1.
[[nodiscard]] std::string speaker_key(std::uint32_t speaker);

// The speaker whose segments overlap [start, until) the most, the lowest id among equals;
// nullopt when no segment overlaps it. `history` is in time order.
[[nodiscard]] std::optional<std::uint32_t> attribute_span(std::span<const ClusterRecord> history, std::uint64_t start,
                                                          std::uint64_t until);

class SpeakerLabeler {
public:
    static constexpr std::size_t kMaxSpans = 300;

    SpeakerLabeler(std::unique_ptr<EmbeddingExtractor> extractor, audio::Resampler resampler);

    static constexpr std::size_t kMaxUnheard = 1024;

    // Handles one message; answers the attributions it changed, in span order. The
    // message keeps its audio buffer (for SpeakerQueue::recycle).
    std::vector<SpeakerChange> handle(SpeakerInput& message);
    std::vector<SpeakerChange> handle(SpeakerInput&& message);

    // Attributes every kept span; answers the ones whose speaker changed.
    std::vector<SpeakerChange> assign_speakers();

    [[nodiscard]] std::uint64_t total() const { return total_; }
    [[nodiscard]] std::uint64_t base() const { return base_; }
    [[nodiscard]] const std::deque<PieceSpan>& spans() const { return spans_; }
    [[nodiscard]] const SpeakerClusterer& clusterer() const { return clusterer_; }

private:
    // A stretch of the audio since the last reset that the provider never got.
    struct Unheard {
        std::uint64_t heard_before = 0;  // 16000 Hz samples the provider had got before it
        std::uint64_t length = 0;        // 16000 Hz samples
    };

    std::vector<SpeakerChange> on_boundary(const SpeakerInput::Boundary& b);
    std::vector<SpeakerChange> on_samples(const std::vector<float>& block, bool provider_got);
    std::vector<SpeakerChange> on_skipped(std::uint64_t samples, std::uint64_t unsent);
    // A provider time (ms since the last reset, on the provider's audio) on this clock.
    [[nodiscard]] std::uint64_t provider_position(std::uint64_t ms) const;
    // Notes `samples_48k` the provider never got, from position `from` on.
    void note_unheard(std::uint64_t from, std::uint64_t samples_48k);
    // Embeds and clusters closed segments; whether any closed.
    bool take_segments(std::vector<VoicedSegment> segments);

    std::unique_ptr<EmbeddingExtractor> extractor_;
    audio::Resampler resampler_;
    VoiceSegmenter segmenter_;
    SpeakerClusterer clusterer_;
    std::uint64_t total_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t skipped_remainder_ = 0;  // 48000 Hz samples skipped short of a 16000 Hz one
    std::uint64_t unsent_remainder_ = 0;   // 48000 Hz samples unheard short of a 16000 Hz one
    std::deque<Unheard> unheard_;          // since the last reset, oldest first; at most kMaxUnheard
    std::uint64_t unheard_total_ = 0;      // their lengths summed
    std::deque<PieceSpan> spans_;
    std::vector<float> resampled_;         // reused output buffer
};

// What the labeller thread is given.
struct SpeakerLabelsConfig {
    std::filesystem::path model;
    SpeakerQueue queue;
    std::shared_ptr<std::atomic<bool>> labels_active;
    // Applies one changed attribution (item id, speaker key), e.g. to the piece store
    // and the user interface; called on the labeller's thread with no lock held.
    std::function<void(const std::string& item_id, const std::string& key)> apply;
    // Creates the extractor; the sherpa-onnx one unless a test gives another.
    std::function<std::expected<std::unique_ptr<EmbeddingExtractor>, std::string>(const std::filesystem::path&)>
        open_extractor;
};

// Runs the labeller on the calling thread until its queue closes, handling every message
// that was queued before the close.
void run_speaker_labels(SpeakerLabelsConfig config);

// The labeller's thread. It ends once every sender of its queue is gone; whoever owns it
// joins it after that. Dropped without a join, the thread is left to end on its own
// (it holds everything it uses).
class SpeakerLabelsThread {
public:
    explicit SpeakerLabelsThread(std::thread thread) : thread_(std::move(thread)) {}
    SpeakerLabelsThread(SpeakerLabelsThread&&) noexcept = default;
    SpeakerLabelsThread& operator=(SpeakerLabelsThread&&) = delete;
    ~SpeakerLabelsThread() {
        if (thread_.joinable()) thread_.detach();
    }

    // Waits for the thread to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// Starts `run_speaker_labels` on a new thread named "speaker-labels"; the error says why
// the thread could not be started.
[[nodiscard]] std::expected<SpeakerLabelsThread, std::string> start_speaker_labels(SpeakerLabelsConfig config);

}  // namespace qx::speaker
