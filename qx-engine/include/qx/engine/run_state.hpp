#pragma once

// The state of one provider session run that the tick and the event handlers share:
// the session's queue ends, its capabilities and generation, the resamplers, the voice
// gate, the measurement marks and the reused buffers. Owned by the run
// (provider_session_run.hpp); the handlers (provider_events.hpp) take it by reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qx/audio/resampler.hpp"
#include "qx/engine/stream_mode.hpp"
#include "qx/providers/provider_capabilities.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::engine {

// The voice-activity gate: opens after 30 ms at or above -42 dBFS, closes after 400 ms
// at or below -50 dBFS; levels in between change nothing. Each chunk of up to 480
// samples counts as 10 ms.
struct VoiceGate {
    static constexpr float kOpenDb = -42.0F;
    static constexpr float kCloseDb = -50.0F;
    static constexpr std::uint32_t kOpenAfterMs = 30;
    static constexpr std::uint32_t kCloseAfterMs = 400;
    static constexpr std::size_t kChunk = 480;

    std::uint32_t loud_ms = 0;   // ms in a row at or above the open threshold
    std::uint32_t quiet_ms = 0;  // ms in a row at or below the close threshold
    bool open = false;

    // Feeds one chunk's level; true when this chunk opened the gate.
    bool feed(float level_db) noexcept;
    // Feeds a buffer chunk by chunk; true when the gate opened on any of them. With
    // `squares`, adds the buffer's sum of squares there (its level without a second pass).
    bool feed_samples(std::span<const float> samples, float* squares = nullptr) noexcept;
};

// The private state of one run, shared with the event handlers.
struct RunState {
    RunState(providers::ProviderSession session, providers::ProviderCapabilities caps, std::uint64_t generation,
             StreamMode mode_at_open, audio::Resampler input, audio::Resampler output, rt::Instant start);

    providers::ProviderSession session;   // the three queue ends; dropped when the run ends
    providers::ProviderCapabilities caps; // translated_speech already combined with the mode
    std::uint64_t generation;
    StreamMode mode_at_open;
    audio::Resampler input_resampler;     // 48000 Hz -> the provider's input rate
    audio::Resampler output_resampler;    // the provider's output rate -> 48000 Hz

    rt::Instant run_start;
    std::optional<rt::Instant> quiet_since;      // the gate has been closed since
    std::optional<rt::Instant> empty_since;      // ticks have found no capture since
    std::optional<rt::Instant> utterance_start;  // the gate opened for the measured utterance
    // Samples of speech (the gate open, the capture itself sent) the provider got since
    // its last event; a service that lets kUnansweredSpeech of it go by is lost.
    std::uint64_t unanswered_speech = 0;
    bool first_text_measured = false;
    bool first_audio_measured = false;
    VoiceGate gate;
    // The provider's ids of the items that have text but no Final yet, oldest first; the
    // end of a run the stream makes finishes those the provider left open.
    std::vector<std::string> open_items;

    std::vector<float> capture;          // 48000 Hz, reused every tick
    std::vector<float> resampled_input;  // the provider's input rate
    // The chunk being filled; moved out to the provider, then made again over a buffer
    // of the pool, which the provider's chunks give back once it has sent them.
    std::shared_ptr<providers::PcmChunk::Pool> pcm_pool = std::make_shared<providers::PcmChunk::Pool>();
    providers::PcmChunk pcm;
    std::vector<float> decoded;          // translated speech at the output rate
    std::vector<float> resampled_output; // translated speech at 48000 Hz
};

}  // namespace qx::engine
