#pragma once

// The audio configuration of an OpenAI realtime translation session, written inside
// "session.update" and read back inside "session.created" and "session.updated".

#include <cstdint>
#include <optional>
#include <string>

namespace qx::providers::openai {

// Noise reduction of the incoming audio; written as "near_field" / "far_field".
enum class NoiseReductionType : std::uint8_t {
    NearField = 0,
    FarField = 1,
};

// Transcription of the incoming speech.
struct Transcription {
    std::string model;
    friend bool operator==(const Transcription&, const Transcription&) = default;
};

struct NoiseReduction {
    NoiseReductionType type = NoiseReductionType::NearField;
    friend bool operator==(const NoiseReduction&, const NoiseReduction&) = default;
};

// Settings of the audio the client sends.
struct AudioInput {
    std::optional<Transcription> transcription;
    std::optional<NoiseReduction> noise_reduction;
    friend bool operator==(const AudioInput&, const AudioInput&) = default;
};

// Settings of the translated output: the language code it is spoken and written in.
struct AudioOutput {
    std::optional<std::string> language;
    friend bool operator==(const AudioOutput&, const AudioOutput&) = default;
};

// Absent parts are left out when written (never written as null).
struct SessionAudio {
    std::optional<AudioInput> input;
    std::optional<AudioOutput> output;
    friend bool operator==(const SessionAudio&, const SessionAudio&) = default;
};

}  // namespace qx::providers::openai
