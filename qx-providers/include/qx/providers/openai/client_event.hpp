#pragma once

// The messages the client sends to the OpenAI realtime translation service. Each is one
// compact JSON object in one text frame, `type` first:
//
//   {"type":"session.update","session":{"audio":{"input":{...},"output":{...}}}}
//   {"type":"session.input_audio_buffer.append","audio":"<base64 PCM>"}
//   {"type":"session.close"}

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qx/providers/openai/session_audio.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers::openai {

// The kinds of ClientEvent, one struct each.
struct ClientEventKinds {
    // Configures the session; sent once, while connecting.
    struct SessionUpdate {
        SessionAudio audio;
        friend bool operator==(const SessionUpdate&, const SessionUpdate&) = default;
    };
    // One chunk of input audio: the standard base64 text of 16-bit little-endian mono
    // PCM at 24000 Hz.
    struct InputAudioBufferAppend {
        std::string audio;
        friend bool operator==(const InputAudioBufferAppend&, const InputAudioBufferAppend&) = default;
    };
    // Ends the input; the service answers with "session.closed".
    struct SessionClose {
        friend bool operator==(const SessionClose&, const SessionClose&) = default;
    };
};

struct ClientEvent
    : ClientEventKinds,
      TaggedVariant<ClientEventKinds::SessionUpdate, ClientEventKinds::InputAudioBufferAppend,
                    ClientEventKinds::SessionClose> {
    using TaggedVariant::TaggedVariant;

    // The message's compact JSON text. The error side (a description of a write
    // failure) exists for the callers' sake; these values always write.
    [[nodiscard]] std::expected<std::string, std::string> to_json() const;
};

}  // namespace qx::providers::openai
