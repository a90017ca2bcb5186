#pragma once

// Turns the Volcengine service's sentence and speech events into the engine's provider
// events.
//
// The service reports each sentence as a source run (650 start, 651 updates, 652 end)
// and a translation run (653 start, 654 updates, 655 end), and in speech mode the
// translated speech (350 start, 352 audio, 351 end). The normaliser keeps the recent
// sentences in a ring of items "seed-1", "seed-2", ... (trimmed once it holds more than
// 64 and its oldest are final), pairs each translation with the oldest sentence still
// waiting for one, attributes speech to the sentences in the order their translations
// began, and ends a sentence with one Final once both runs have ended.
//
//   SeedNormalizer norm(/*speech_mode=*/true, Language::Auto);
//   for (auto& e : norm.handle(response)) deliver(e);
//   for (auto& e : norm.finish(std::nullopt, "closed by client")) deliver(e);
//
// Update texts are usually the whole sentence so far, sometimes only its next piece:
// merge_text tells the two apart by their common beginning.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/model/language.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/seed/translate_proto.hpp"

namespace qx::providers::seed {

// How the service's speech payloads are read; decided once per session from the data.
enum class SpeechFormat : std::uint8_t { undecided, f32, pcm16 };

class SeedNormalizer {
public:
    // Items kept once final; ids of sentences waiting for their speech.
    static constexpr std::size_t kRingLimit = 64;
    static constexpr std::size_t kSpeechQueueLimit = 64;

    // `source` is the session's spoken language, Auto when the service detects it.
    SeedNormalizer(bool speech_mode, Language source) : speech_mode_(speech_mode), source_(source) {}

    // The events one response causes; nothing once finished.
    [[nodiscard]] std::vector<ProviderEvent> handle(const TranslateResponse& response);

    // Ends the events: the Final of every open item that showed text, the Error (when
    // given) and Closed with the reason. Only the first call does this.
    [[nodiscard]] std::vector<ProviderEvent> finish(std::optional<ProviderError> error, std::string reason);

    // Adds speech bytes: an Audio event of 16-bit PCM at 24 kHz when at least one whole
    // sample is complete. Float samples are converted; 16-bit samples pass unchanged.
    [[nodiscard]] std::optional<ProviderEvent> push_speech_payload(std::span<const std::uint8_t> bytes);

    // The new text when it continues the old one (it shares a beginning of at least one
    // character and at least half of the old text), else the old text followed by it.
    [[nodiscard]] static std::string merge_text(std::string_view old_text, std::string_view new_text);

    [[nodiscard]] bool finished() const noexcept { return finished_; }
    [[nodiscard]] std::size_t item_count() const noexcept { return items_.size(); }
    [[nodiscard]] SpeechFormat speech_format() const noexcept { return format_; }
    [[nodiscard]] std::size_t pending_speech_bytes() const noexcept { return pending_speech_.size(); }

private:
    struct Item {
        std::string id;
        std::string source_text;
        std::string target_text;
        std::optional<std::string> speaker;
        bool has_source = false;
        bool source_ended = false;
        bool target_started = false;
        bool target_ended = false;
        bool announced = false;
        bool final = false;
        Language language = Language::Auto;  // Auto: unknown
    };
    using Events = std::vector<ProviderEvent>;

    Item* find_item(const std::optional<std::string>& id);
    Item& new_item(const std::string& speaker);
    Item& current_source_item(const std::string& speaker);
    Item& current_target_item(const std::string& speaker);
    Item& target_for_update(const std::string& speaker);

    void source_text_event(Item& item, bool stable, Events& out);
    void target_text_event(Item& item, bool stable, Events& out);
    static void finalize_item(Item& item, Events& out);
    void trim_ring();
    void on_other(const TranslateResponse& response, Events& out);

    const bool speech_mode_;
    const Language source_;
    std::deque<Item> items_;                       // oldest first
    std::optional<std::string> current_source_;
    std::optional<std::string> current_target_;
    std::deque<std::string> speech_queue_;         // at most kSpeechQueueLimit ids
    std::optional<std::string> current_speech_;
    std::vector<std::uint8_t> pending_speech_;     // less than one sample between payloads
    SpeechFormat format_ = SpeechFormat::undecided;
    std::uint64_t counter_ = 0;                    // ids issued so far
    bool format_warned_ = false;
    bool finished_ = false;
};

}  // namespace qx::providers::seed
