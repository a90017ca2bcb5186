#pragma once

// The events the system sends to the Qwen live-translation service, one compact JSON
// object each, with "type" first and every other member in a fixed order:
//
//   encode_client_event(ClientEvent::SessionFinish{})   // {"type":"session.finish"}
//
// Absent members of the session description are left out (never written as null).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qx/tagged_variant.hpp"

namespace qx::providers::qwen {

// The session object of "session.update".
struct QwenSessionDescription {
    struct Format {
        std::string type;              // "opus"
        std::uint32_t sample_rate = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };
    struct TurnDetection {
        std::string type;              // "server_vad"
        float threshold = 0;           // shortest round-trip text; not finite is null
        friend bool operator==(const TurnDetection&, const TurnDetection&) = default;
    };
    // Written as "audio": {"input": {...}}.
    struct AudioInput {
        std::optional<Format> format;
        TurnDetection turn_detection;
        friend bool operator==(const AudioInput&, const AudioInput&) = default;
    };
    struct VoiceCloneOptions {
        std::string frequency;         // "once"
        friend bool operator==(const VoiceCloneOptions&, const VoiceCloneOptions&) = default;
    };
    struct Translation {
        std::string language;
        // Glossary phrases, written in byte order of the key as "corpus": {"phrases": {...}}.
        std::optional<std::map<std::string, std::string>> corpus;
        friend bool operator==(const Translation&, const Translation&) = default;
    };

    std::optional<std::vector<std::string>> output_modalities;
    std::optional<AudioInput> audio;
    std::optional<std::string> voice;
    std::optional<bool> enable_voice_clone;
    std::optional<VoiceCloneOptions> voice_clone_options;
    std::optional<Translation> translation;

    friend bool operator==(const QwenSessionDescription&, const QwenSessionDescription&) = default;
};

// The kinds of ClientEvent, one struct each.
struct ClientEventKinds {
    // "session.update": configures the session.
    struct SessionUpdate {
        QwenSessionDescription session;
        friend bool operator==(const SessionUpdate&, const SessionUpdate&) = default;
    };
    // "input_audio_buffer.append": one Ogg page in standard base64.
    struct AudioAppend {
        std::string audio;
        friend bool operator==(const AudioAppend&, const AudioAppend&) = default;
    };
    // "session.finish": asks the service to end the session after its last results.
    struct SessionFinish {
        friend bool operator==(const SessionFinish&, const SessionFinish&) = default;
    };
};

// An event the system sends.
struct ClientEvent
    : ClientEventKinds,
      TaggedVariant<ClientEventKinds::SessionUpdate, ClientEventKinds::AudioAppend, ClientEventKinds::SessionFinish> {
    using TaggedVariant::TaggedVariant;
};

// The compact JSON text of the event. Writing cannot fail for any value these records
// hold (invalid UTF-8 in a text is written as U+FFFD); the error side is kept so that
// callers handle an encoding failure as their own.
[[nodiscard]] std::expected<std::string, std::string> encode_client_event(const ClientEvent& event);

}  // namespace qx::providers::qwen
