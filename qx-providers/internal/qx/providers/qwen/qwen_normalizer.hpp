#pragma once

// Turns the Qwen service's conversation items into the engine's provider events.
//
// The service streams one input item per utterance (its transcription) and one output
// item per translation, linked to its input item when announced. The normaliser keeps
// the recent items in a ring (trimmed to 64 once the oldest are final), grows a source
// and a target text per utterance, and ends each utterance with one Final once its
// transcription and every translation are done. A late translation for an utterance
// that is already final goes to a continuation item "<input id>#<n>", and so does a
// late transcription for an item that ended without one (the service may reuse the id
// of an output that has ended for a new input), so that no text is lost.
//
//   QwenNormalizer norm(Language::En);
//   for (auto& e : normalize_qwen_event(norm, std::move(server_event))) deliver(e);
//   for (auto& e : norm.finish(std::nullopt, "connection closed")) deliver(e);

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qx/model/language.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/qwen/server_event.hpp"

namespace qx::providers::qwen {

class QwenNormalizer {
public:
    // Items kept once they are final.
    static constexpr std::size_t kRingSize = 64;

    // The text between the translations of one utterance: none for zh, ja, yue and th,
    // a space for every other target language.
    [[nodiscard]] static std::string_view separator_for(Language target) noexcept;

    explicit QwenNormalizer(Language target);

    // The provider events one server event causes; nothing once finished.
    [[nodiscard]] std::vector<ProviderEvent> normalize(ServerEvent event);

    // Ends the stream of events: the Final of every open item that showed text, the
    // Error (when given) and Closed with the reason. Only the first call does this.
    [[nodiscard]] std::vector<ProviderEvent> finish(std::optional<ProviderError> error, std::string reason);

    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] std::size_t item_count() const noexcept { return items_.size(); }

private:
    struct Translation {
        std::string output_id;
        std::string text;
        bool done = false;
    };
    struct Item {
        std::optional<std::uint64_t> start;
        std::string id;
        std::string source_text;
        std::vector<Translation> translations;
        std::optional<std::string> speaker;
        bool source_done = false;
        bool transcribed = false;  // a transcription event has reached the item
        bool shown = false;
        bool final = false;
        Language language = Language::Auto;
    };
    using Events = std::vector<ProviderEvent>;

    Item* find(std::string_view id);
    Item& push(std::string id);
    Item& item_for_input(const std::string& id);
    Item& item_for_output(const std::string& id);
    Item& item_for_transcript(const std::string& id);
    Item& continuation(const Item& ended);
    static Translation* translation(Item& item, std::string_view output_id);
    static bool all_done(const Item& item);

    void source_text_event(Item& item, bool stable, Events& out);
    void target_text_event(Item& item, Events& out);
    void final_event(Item& item, Events& out);
    void complete_check(Item& item, Events& out);

    void on_error(const ErrorInfo& error, Events& out);
    void on_speech_started(ServerEvent::SpeechStarted& e, Events& out);
    void on_speech_stopped(const ServerEvent::SpeechStopped& e, Events& out);
    void on_transcription_delta(const ServerEvent::TranscriptionDelta& e, Events& out);
    void on_transcription_completed(ServerEvent::TranscriptionCompleted& e, Events& out);
    void on_transcription_failed(const ServerEvent::TranscriptionFailed& e, Events& out);
    void on_item_created(const ServerEvent::ItemCreated& e, Events& out);
    void on_translation_delta(const ServerEvent::TranslationDelta& e, Events& out);
    void on_translation_done(const std::string& output_id, std::optional<std::string> text, Events& out);
    void on_response_done(const ServerEvent::ResponseDone& e, Events& out);
    void on_audio_delta(const ServerEvent::AudioDelta& e, Events& out);
    void evict();

    std::deque<Item> items_;  // oldest first; references stay valid while items are added
    std::string separator_;
    std::unordered_map<std::string, std::string> input_index_;   // input item id -> ring item id
    std::unordered_map<std::string, std::string> output_index_;  // output item id -> ring item id
    std::uint32_t continuation_counter_ = 0;
    bool closed_ = false;
};

// The provider events one server event causes (QwenNormalizer::normalize).
[[nodiscard]] std::vector<ProviderEvent> normalize_qwen_event(QwenNormalizer& normalizer, ServerEvent event);

// A service error as a provider error: Auth or RateLimited by the words of its code,
// type and message, Unsupported for the type "invalid_request_error", else Protocol;
// the message is describe_qwen_error's.
[[nodiscard]] ProviderError classify_qwen_error(const ErrorInfo& error);

// "{code or type or \"error\"}[: {message}][ (param {param})]".
[[nodiscard]] std::string describe_qwen_error(const ErrorInfo& error);

}  // namespace qx::providers::qwen
