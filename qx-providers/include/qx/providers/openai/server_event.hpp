#pragma once

// The messages the OpenAI realtime translation service sends: one JSON object per text
// frame, named by its `type` key.
//
//   auto ev = parse_server_event(R"({"type":"session.output_transcript.delta","delta":"Hallo"})");
//   std::get<ServerEvent::OutputTranscriptDelta>(ev->value).delta;   // "Hallo"
//   parse_server_event(R"({"type":"error"})").error();  // "missing field `error` at line 1 column 16"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qx/providers/openai/error_detail.hpp"
#include "qx/providers/openai/session_audio.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers::openai {

// The session as the service describes it in "session.created" and "session.updated".
struct Session {
    std::string id;  // empty when the service sent none
    std::optional<std::string> model;
    std::optional<double> expires_at;
    std::optional<SessionAudio> audio;
    friend bool operator==(const Session&, const Session&) = default;
};

// The kinds of ServerEvent, one struct each.
struct ServerEventKinds {
    // "error"
    struct Error {
        ErrorDetail error;
        friend bool operator==(const Error&, const Error&) = default;
    };
    // "session.created"
    struct SessionCreated {
        Session session;
        friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
    };
    // "session.updated"
    struct SessionUpdated {
        Session session;
        friend bool operator==(const SessionUpdated&, const SessionUpdated&) = default;
    };
    // "session.closed": the answer to "session.close".
    struct SessionClosed {
        friend bool operator==(const SessionClosed&, const SessionClosed&) = default;
    };
    // "session.input_transcript.delta": a piece of the source-language transcript.
    struct InputTranscriptDelta {
        std::string delta;
        std::optional<double> elapsed_ms;
        friend bool operator==(const InputTranscriptDelta&, const InputTranscriptDelta&) = default;
    };
    // "session.output_transcript.delta": a piece of the translated transcript.
    struct OutputTranscriptDelta {
        std::string delta;
        std::optional<double> elapsed_ms;
        friend bool operator==(const OutputTranscriptDelta&, const OutputTranscriptDelta&) = default;
    };
    // "session.output_audio.delta": base64 text of translated speech, with the service's
    // description of it (expected: "pcm16", 24000 Hz, 1 channel).
    struct OutputAudioDelta {
        std::string delta;
        std::optional<std::uint32_t> sample_rate;
        std::optional<std::uint32_t> channels;
        std::optional<std::string> format;
        std::optional<double> elapsed_ms;
        friend bool operator==(const OutputAudioDelta&, const OutputAudioDelta&) = default;
    };
    // Any other `type`.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
};

struct ServerEvent
    : ServerEventKinds,
      TaggedVariant<ServerEventKinds::Error, ServerEventKinds::SessionCreated, ServerEventKinds::SessionUpdated,
                    ServerEventKinds::SessionClosed, ServerEventKinds::InputTranscriptDelta,
                    ServerEventKinds::OutputTranscriptDelta, ServerEventKinds::OutputAudioDelta,
                    ServerEventKinds::Unknown> {
    using TaggedVariant::TaggedVariant;
};

// Reads the text of one frame. A frame that is not exactly one JSON object (white space
// around it aside), whose `type` is absent, repeated or not a string, or whose payload
// lacks a required key, repeats a key it uses or has a value of the wrong type or range
// is refused with a description that names the fault and its line and column. Keys a
// message does not use are skipped whatever their value.
[[nodiscard]] std::expected<ServerEvent, std::string> parse_server_event(std::string_view text);

}  // namespace qx::providers::openai
