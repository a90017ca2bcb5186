#include "qx/speaker/speaker_labeler.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/speaker/sherpa_extractor.hpp"
#include "qx/thread_name.hpp"

namespace qx::speaker {

namespace {

constexpr std::string_view kTarget = "qx_engine::speakers";
constexpr std::string_view kLabellingTarget = "qx_speaker::labelling";
constexpr std::uint64_t kSamplesPerMs = 16;
constexpr std::uint64_t kInputPerOutput = 3;  // 48000 Hz in, 16000 Hz out
constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

// Provider times are outside input: positions saturate instead of wrapping around.
std::uint64_t position(std::uint64_t base, std::uint64_t ms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t offset = ms > kMax / kSamplesPerMs ? kMax : ms * kSamplesPerMs;
    return offset > kMax - base ? kMax : base + offset;
}

std::expected<std::unique_ptr<EmbeddingExtractor>, std::string> open_sherpa(const std::filesystem::path& model) {
    auto opened = SherpaExtractor::open(model);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::unique_ptr<EmbeddingExtractor>(std::move(*opened));
}

}  // namespace

std::string speaker_key(std::uint32_t speaker) { return fmt::format("v{}", std::uint64_t{speaker} + 1); }

SpeakerLabeler::SpeakerLabeler(std::unique_ptr<EmbeddingExtractor> extractor, audio::Resampler resampler)
    : extractor_(std::move(extractor)), resampler_(std::move(resampler)) {}

std::vector<SpeakerChange> SpeakerLabeler::handle(SpeakerInput&& message) { return handle(message); }

std::vector<SpeakerChange> SpeakerLabeler::handle(SpeakerInput& message) {
    return std::visit(
        [this](auto& m) -> std::vector<SpeakerChange> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, SpeakerInput::Reset>) {
                base_ = total_;
                unheard_.clear();
                unheard_total_ = 0;
                unsent_remainder_ = 0;
                return {};
            } else if constexpr (std::is_same_v<M, SpeakerInput::Boundary>) {
                return on_boundary(m);
            } else if constexpr (std::is_same_v<M, SpeakerInput::Samples>) {
                return on_samples(m.samples, m.provider_got);
            } else {
                return on_skipped(m.samples, m.unsent);
            }
        },
        message.value);
}

std::uint64_t SpeakerLabeler::provider_position(std::uint64_t ms) const {
    // The provider's time, then past every stretch it never heard that began at or
    // before that point of its own audio.
    std::uint64_t at = position(base_, ms);
    const std::uint64_t heard = at - base_;
    for (const Unheard& u : unheard_) {
        if (u.heard_before > heard) break;
        at = at > kNoPosition - u.length ? kNoPosition : at + u.length;
    }
    return at;
}

void SpeakerLabeler::note_unheard(std::uint64_t from, std::uint64_t samples_48k) {
    unsent_remainder_ += samples_48k;
    const std::uint64_t length = unsent_remainder_ / kInputPerOutput;
    unsent_remainder_ %= kInputPerOutput;
    if (length == 0) return;
    // What the provider had heard of this session when the stretch began.
    const std::uint64_t since_reset = from > base_ ? from - base_ : 0;
    const std::uint64_t heard_before = since_reset > unheard_total_ ? since_reset - unheard_total_ : 0;
    if (!unheard_.empty() && unheard_.back().heard_before == heard_before) {
        unheard_.back().length += length;  // the same stall goes on
    } else {
        unheard_.push_back(Unheard{.heard_before = heard_before, .length = length});
    }
    unheard_total_ += length;
    // Keep the newest ones; the oldest stretch moves into the base, so that only times
    // from before it (long past) land too late.
    if (unheard_.size() > kMaxUnheard) {
        base_ += unheard_.front().length;
        unheard_total_ -= unheard_.front().length;
        unheard_.pop_front();
    }
}

std::vector<SpeakerChange> SpeakerLabeler::on_boundary(const SpeakerInput::Boundary& b) {
    const std::uint64_t start = provider_position(b.start_ms);
    const std::optional<std::uint64_t> end =
        b.end_ms ? std::optional<std::uint64_t>(provider_position(*b.end_ms)) : std::nullopt;
    auto found = std::find_if(spans_.rbegin(), spans_.rend(), [&](const PieceSpan& s) { return s.item_id == b.item_id; });
    if (found != spans_.rend()) {
        found->start = start;
        if (end) found->end = end;
    } else {
        spans_.push_back(PieceSpan{.item_id = b.item_id, .start = start, .end = end, .speaker = std::nullopt});
        while (spans_.size() > kMaxSpans) spans_.pop_front();
    }
    return assign_speakers();
}

std::vector<SpeakerChange> SpeakerLabeler::on_samples(const std::vector<float>& block, bool provider_got) {
    resampled_.clear();
    if (auto done = resampler_.process(block, resampled_); !done) {
        log::warn(kTarget, "speaker labels: resample failed", {{"error", log::Display{done.error().message()}}});
        return {};
    }
    if (!provider_got) note_unheard(total_, block.size());
    total_ += resampled_.size();
    if (resampled_.empty()) return {};
    return take_segments(segmenter_.push(resampled_)) ? assign_speakers() : std::vector<SpeakerChange>{};
}

std::vector<SpeakerChange> SpeakerLabeler::on_skipped(std::uint64_t samples, std::uint64_t unsent) {
    // Dropped audio still passes on the clock, so later boundaries land where they belong.
    if (unsent > 0) note_unheard(total_, std::min(unsent, samples));
    skipped_remainder_ += samples;
    const std::uint64_t skipped = skipped_remainder_ / kInputPerOutput;
    skipped_remainder_ %= kInputPerOutput;
    total_ += skipped;
    return take_segments(segmenter_.skip(skipped)) ? assign_speakers() : std::vector<SpeakerChange>{};
}

bool SpeakerLabeler::take_segments(std::vector<VoicedSegment> segments) {
    for (VoicedSegment& seg : segments) {
        auto embedding = extractor_->embed(seg.samples);
        if (!embedding) {
            log::debug(kLabellingTarget, "skipping piece", {{"error", embedding.error()}});
            continue;
        }
        clusterer_.add(std::move(*embedding), seg.start, seg.end);
    }
    return !segments.empty();
}

std::optional<std::uint32_t> attribute_span(std::span<const ClusterRecord> history, std::uint64_t start,
                                            std::uint64_t until) {
    // Overlap per speaker of the segments from the first one ending after the start.
    auto first =
        std::partition_point(history.begin(), history.end(), [&](const ClusterRecord& r) { return r.end <= start; });
    std::map<std::uint32_t, std::uint64_t> overlap;
    for (auto it = first; it != history.end() && it->start < until; ++it) {
        const std::uint64_t from = std::max(it->start, start);
        const std::uint64_t to = std::min(until, it->end);
        if (to > from) overlap[it->speaker] += to - from;
    }
    if (overlap.empty()) return std::nullopt;
    auto winner = overlap.begin();
    for (auto it = overlap.begin(); it != overlap.end(); ++it) {
        if (it->second > winner->second) winner = it;
    }
    return winner->first;
}

std::vector<SpeakerChange> SpeakerLabeler::assign_speakers() {
    std::vector<SpeakerChange> changes;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        PieceSpan& span = spans_[i];
        // A piece runs to its end, else to the next piece's start, else to now.
        const std::uint64_t effective_end = span.end               ? *span.end
                                            : i + 1 < spans_.size() ? spans_[i + 1].start
                                                                    : total_;
        const auto speaker = attribute_span(clusterer_.history(), span.start, std::max(effective_end, span.start));
        // Without any overlap the piece keeps its attribution.
        if (speaker && span.speaker != speaker) {
            span.speaker = speaker;
            changes.push_back(SpeakerChange{.item_id = span.item_id, .speaker = *speaker});
        }
    }
    return changes;
}

void run_speaker_labels(SpeakerLabelsConfig config) {
    // The queue closes for the stream when the labeller ends, whichever way.
    SpeakerQueue queue = std::move(config.queue);
    const std::string shown = config.model.string();

    // The model and the extractor.
    std::unique_ptr<EmbeddingExtractor> extractor;
    {
        std::error_code ec;
        std::string error;
        std::string cause;  // what the extractor said, beside the fixed error text
        if (shown.find('\0') != std::string::npos) {
            error = fmt::format("cannot load {}", shown);  // no C string can name it
        } else if (!std::filesystem::is_regular_file(config.model, ec)) {
            error = fmt::format("{} not found", shown);
        } else {
            auto opened = config.open_extractor ? config.open_extractor(config.model) : open_sherpa(config.model);
            if (opened) {
                extractor = std::move(*opened);
            } else {
                error = fmt::format("cannot load {}", shown);
                cause = std::move(opened.error());
            }
        }
        if (!extractor) {
            if (cause.empty()) {
                log::warn(kTarget, "speaker labels off", {{"error", error}});
            } else {
                log::warn(kTarget, "speaker labels off", {{"error", error}, {"cause", cause}});
            }
            return;
        }
    }

    // The resampler to 16000 Hz.
    auto resampler = audio::Resampler::create(48000, 16000);
    if (!resampler) {
        extractor.reset();
        log::warn(kTarget, "speaker labels off: no resampler");
        return;
    }

    // Labels are on.
    SpeakerLabeler labeler(std::move(extractor), std::move(*resampler));
    if (config.labels_active) config.labels_active->store(true);
    log::info(kTarget, "speaker labels on");

    // Every message in order until the stream is gone, those still queued when the
    // session ends included: the stop records the meeting only after this thread ends,
    // so the labels of the meeting's last audio reach the record too.
    while (auto message = queue.next()) {
        for (const SpeakerChange& change : labeler.handle(*message)) {
            if (config.apply) config.apply(change.item_id, speaker_key(change.speaker));
        }
        queue.recycle(*message);  // its buffer goes back to the stream
    }
    log::info(kTarget, "speaker labels stopped", {{"speakers", labeler.clusterer().clusters().size()}});
}

std::expected<SpeakerLabelsThread, std::string> start_speaker_labels(SpeakerLabelsConfig config) {
    try {
        return SpeakerLabelsThread(std::thread([config = std::move(config)]() mutable {
            set_current_thread_name("speaker-labels");
            run_speaker_labels(std::move(config));
        }));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace qx::speaker
