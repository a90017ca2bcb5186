#pragma once

// The events the Qwen live-translation service sends, one JSON object each, named by
// its member "type". The reader picks the variant by the exact type text (every type
// it does not know reads as Other), ignores members it does not use and reports a
// malformed event as a Protocol error:
//
//   parse_server_event(R"({"type":"response.text.done","item_id":"o1"})")
//   // Protocol "unparseable response.text.done event: missing field `text` at line 1 column 44"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include "qx/providers/provider_error.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers::qwen {

struct SessionInfo {
    std::optional<std::string> id;
    std::optional<std::string> model;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct ErrorInfo {
    std::optional<std::string> type;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> param;
    friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

struct ItemInfo {
    std::string id;
    std::optional<std::string> role;
    friend bool operator==(const ItemInfo&, const ItemInfo&) = default;
};

struct OutputItem {
    std::optional<std::string> id;
    friend bool operator==(const OutputItem&, const OutputItem&) = default;
};

struct ResponseInfo {
    std::optional<std::string> id;
    std::optional<std::string> status;
    std::vector<OutputItem> output;  // absent reads as empty
    friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

// The service's speaker id as it came: a JSON number (kept as its JSON text, "7"), a
// string (kept as the string) or any other JSON value (kept as its compact JSON text).
struct SpeakerIdValue {
    enum class Kind : std::uint8_t { Number, String, Other };
    Kind kind = Kind::Other;
    std::string text;
    friend bool operator==(const SpeakerIdValue&, const SpeakerIdValue&) = default;
};

// The kinds of ServerEvent, one struct each.
struct ServerEventKinds {
    struct SessionCreated {  // "session.created"
        SessionInfo session;
        friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
    };
    struct SessionUpdated {  // "session.updated"
        SessionInfo session;
        friend bool operator==(const SessionUpdated&, const SessionUpdated&) = default;
    };
    struct SessionFinished {  // "session.finished"
        friend bool operator==(const SessionFinished&, const SessionFinished&) = default;
    };
    struct Error {  // "error"
        ErrorInfo error;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct SpeechStarted {  // "input_audio_buffer.speech_started"
        std::optional<std::string> item_id;
        std::optional<SpeakerIdValue> speaker_id;
        std::optional<std::uint64_t> audio_start_ms;
        friend bool operator==(const SpeechStarted&, const SpeechStarted&) = default;
    };
    struct SpeechStopped {  // "input_audio_buffer.speech_stopped"
        std::optional<std::string> item_id;
        std::optional<std::uint64_t> audio_end_ms;
        friend bool operator==(const SpeechStopped&, const SpeechStopped&) = default;
    };
    struct TranscriptionDelta {  // "conversation.item.input_audio_transcription.delta"
        std::string item_id;
        std::string delta;
        friend bool operator==(const TranscriptionDelta&, const TranscriptionDelta&) = default;
    };
    struct TranscriptionCompleted {  // "conversation.item.input_audio_transcription.completed"
        std::string item_id;
        std::string transcript;
        std::optional<std::string> language;
        friend bool operator==(const TranscriptionCompleted&, const TranscriptionCompleted&) = default;
    };
    struct TranscriptionFailed {  // "conversation.item.input_audio_transcription.failed"
        std::string item_id;
        std::optional<ErrorInfo> error;
        friend bool operator==(const TranscriptionFailed&, const TranscriptionFailed&) = default;
    };
    struct ItemCreated {  // "conversation.item.created"
        std::optional<std::string> previous_item_id;
        ItemInfo item;
        friend bool operator==(const ItemCreated&, const ItemCreated&) = default;
    };
    struct TranslationDelta {  // "response.text.delta", "response.audio_transcript.delta"
        std::string item_id;
        std::string delta;
        friend bool operator==(const TranslationDelta&, const TranslationDelta&) = default;
    };
    struct AudioTranscriptDone {  // "response.audio_transcript.done"
        std::string item_id;
        std::string transcript;
        friend bool operator==(const AudioTranscriptDone&, const AudioTranscriptDone&) = default;
    };
    struct TextDone {  // "response.text.done"
        std::string item_id;
        std::string text;
        friend bool operator==(const TextDone&, const TextDone&) = default;
    };
    struct AudioDelta {  // "response.audio.delta"; delta is base64 of 16-bit PCM
        std::optional<std::string> item_id;
        std::string delta;
        friend bool operator==(const AudioDelta&, const AudioDelta&) = default;
    };
    struct ResponseDone {  // "response.done"
        ResponseInfo response;
        friend bool operator==(const ResponseDone&, const ResponseDone&) = default;
    };
    struct Other {  // any other type
        friend bool operator==(const Other&, const Other&) = default;
    };
};

// A server event. Both "response.text.delta" and "response.audio_transcript.delta"
// read as TranslationDelta.
struct ServerEvent
    : ServerEventKinds,
      TaggedVariant<ServerEventKinds::SessionCreated, ServerEventKinds::SessionUpdated,
                    ServerEventKinds::SessionFinished, ServerEventKinds::Error, ServerEventKinds::SpeechStarted,
                    ServerEventKinds::SpeechStopped, ServerEventKinds::TranscriptionDelta,
                    ServerEventKinds::TranscriptionCompleted, ServerEventKinds::TranscriptionFailed,
                    ServerEventKinds::ItemCreated, ServerEventKinds::TranslationDelta,
                    ServerEventKinds::AudioTranscriptDone, ServerEventKinds::TextDone, ServerEventKinds::AudioDelta,
                    ServerEventKinds::ResponseDone, ServerEventKinds::Other> {
    using TaggedVariant::TaggedVariant;
};

// Reads one event text. A failure is Protocol "unparseable {type} event: {detail}",
// the type being "unknown" when the text is not an object with a string "type"; the
// detail says what was wrong and where (line and column).
[[nodiscard]] std::expected<ServerEvent, ProviderError> parse_server_event(std::string_view text);

}  // namespace qx::providers::qwen
