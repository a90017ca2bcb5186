#pragma once

// The JSON text messages of the Gemini live-translation service, both ways. The client
// sends three shapes, each an object with exactly one key:
//
//   {"setup":{"model":...,"generationConfig":{...},"inputAudioTranscription":{...},
//             "outputAudioTranscription":{...}[,"sessionResumption":{...}]
//             [,"contextWindowCompression":{"slidingWindow":{}}]}}
//   {"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"<base64>"}}}
//   {"realtimeInput":{"audioStreamEnd":true}}
//
// The server's messages carry any of setupComplete, serverContent, goAway and
// sessionResumptionUpdate. Every server field is optional; unknown keys are skipped at
// every level; a listed key given twice, a value of the wrong type, or a null where
// null is not allowed (booleans, "text", "data", "parts") makes the message unreadable.
//
//     auto m = ServerMessage::from_json(text);
//     if (m && m->setup_complete) { /* the setup was accepted */ }

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx::providers::gemini {

// Audio bytes with their format: standard base64 in "data".
struct Blob {
    std::optional<std::string> mime_type;  // written as null when absent
    std::string data;
    friend bool operator==(const Blob&, const Blob&) = default;
};

struct TranslationConfig {
    std::string target_language_code;
    bool echo_target_language = false;
    friend bool operator==(const TranslationConfig&, const TranslationConfig&) = default;
};

struct GenerationConfig {
    std::vector<std::string> response_modalities;
    TranslationConfig translation_config;
    friend bool operator==(const GenerationConfig&, const GenerationConfig&) = default;
};

// An empty list is left out, so it is written as {}.
struct AudioTranscriptionConfig {
    std::vector<std::string> language_codes;
    friend bool operator==(const AudioTranscriptionConfig&, const AudioTranscriptionConfig&) = default;
};

// Without a handle: a new session that can later be resumed.
struct SessionResumptionConfig {
    std::optional<std::string> handle;
    friend bool operator==(const SessionResumptionConfig&, const SessionResumptionConfig&) = default;
};

struct Setup {
    std::string model;
    GenerationConfig generation_config;
    std::optional<AudioTranscriptionConfig> input_audio_transcription;
    std::optional<AudioTranscriptionConfig> output_audio_transcription;
    std::optional<SessionResumptionConfig> session_resumption;
    bool context_window_compression = false;  // written as {"slidingWindow":{}}
    friend bool operator==(const Setup&, const Setup&) = default;
};

// Each key left out when absent; both absent: {}.
struct RealtimeInput {
    std::optional<Blob> audio;
    std::optional<bool> audio_stream_end;
    friend bool operator==(const RealtimeInput&, const RealtimeInput&) = default;
};

struct ClientMessage {
    std::variant<Setup, RealtimeInput> value;

    // One compact JSON text with the keys in their fixed order; the error is the
    // writer's description (never expected for the values this client builds).
    [[nodiscard]] std::expected<std::string, std::string> to_json() const;

    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// ---- server

struct Transcription {
    std::string text;                          // absent: empty
    std::optional<std::string> language_code;  // the service's code of the detected language
    friend bool operator==(const Transcription&, const Transcription&) = default;
};

struct Part {
    std::optional<Blob> inline_data;  // a chunk of translated audio
    friend bool operator==(const Part&, const Part&) = default;
};

struct Content {
    std::vector<Part> parts;
    friend bool operator==(const Content&, const Content&) = default;
};

struct ServerContent {
    std::optional<Content> model_turn;
    bool turn_complete = false;
    bool generation_complete = false;
    bool interrupted = false;
    std::optional<Transcription> input_transcription;
    std::optional<Transcription> output_transcription;
    friend bool operator==(const ServerContent&, const ServerContent&) = default;
};

struct GoAway {
    std::optional<std::string> time_left;  // as the service writes it, e.g. "12.5s"
    friend bool operator==(const GoAway&, const GoAway&) = default;
};

struct SessionResumptionUpdate {
    std::optional<std::string> new_handle;
    bool resumable = false;
    friend bool operator==(const SessionResumptionUpdate&, const SessionResumptionUpdate&) = default;
};

struct ServerMessage {
    bool setup_complete = false;  // present and not null; its content is skipped
    std::optional<ServerContent> server_content;
    std::optional<GoAway> go_away;
    std::optional<SessionResumptionUpdate> session_resumption_update;

    // Reads one message; the error is the reader's description with its position.
    [[nodiscard]] static std::expected<ServerMessage, std::string> from_json(std::string_view text);

    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

}  // namespace qx::providers::gemini
