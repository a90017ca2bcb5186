#pragma once

// Drives one open provider session of one direction, inside its stream task. Every
// 20 ms a tick takes what the capture ring collected, measures it, keeps the voice
// gate, converts it to the provider's input rate as 16-bit PCM and queues it without
// waiting (a full queue drops the chunk and counts it in `unsent_frames`). Between
// ticks the provider's events are handled (provider_events.hpp). A tick also passes
// push-to-talk flushes and glossary edits to the provider, ends the session when the
// stream mode changed, and rotates it shortly before the provider's lifetime runs out.
//
//     auto outcome = co_await run_provider_session(std::move(session), caps, generation, mode, ctx);
//     if (outcome.is<RunOutcome::ModeChanged>()) ...   // the stream task decides what follows
//
// Control items (End, Flush, UpdateGlossary) wait for room on the control queue, but at
// most kControlSendLimit each: a provider that stopped reading its control queue is then
// treated as if the queue were closed, so that a stop never hangs on it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/audio/resampler.hpp"
#include "qx/engine/run_outcome.hpp"
#include "qx/engine/stream_context.hpp"
#include "qx/engine/stream_mode.hpp"
#include "qx/providers/provider_capabilities.hpp"
#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::engine {

// The period of the run's audio tick.
inline constexpr std::chrono::milliseconds kRunTick{20};
// The longest wait for room on the control queue before it counts as closed.
inline constexpr std::chrono::milliseconds kControlSendLimit{2000};
// A provider with a silence keep-alive gets silence after this long without capture.
inline constexpr std::chrono::milliseconds kKeepAliveAfter{200};
// A session is rotated this long before its lifetime runs out...
inline constexpr std::chrono::seconds kRotationMargin{20};
// ...once the voice gate has been closed for this long.
inline constexpr std::chrono::milliseconds kRotationQuiet{600};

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
    // Feeds a buffer chunk by chunk; true when the gate opened on any of them.
    bool feed_samples(std::span<const float> samples) noexcept;
};

// Appends `samples` as 16-bit little-endian PCM: each sample limited to [-1, 1], times
// 32767, rounded half away from zero.
void f32_to_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);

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
    bool first_text_measured = false;
    bool first_audio_measured = false;
    VoiceGate gate;

    std::vector<float> capture;          // 48000 Hz, reused every tick
    std::vector<float> resampled_input;  // the provider's input rate
    std::vector<std::uint8_t> pcm;       // moved out as each chunk
    std::vector<float> decoded;          // translated speech at the output rate
    std::vector<float> resampled_output; // translated speech at 48000 Hz
};

// Puts `item` on the run's control queue, waiting at most kControlSendLimit for room. A
// closed queue drops it; a queue that stays full is given up (the sender is dropped,
// so later items go nowhere) with the warning "provider control queue stalled".
boost::asio::awaitable<void> send_control(RunState& run, StreamContext& ctx, providers::ProviderControl item);

// Runs `session` until it ends; see the file comment. `caps.translated_speech` must
// already say whether speech is wanted from this session.
boost::asio::awaitable<RunOutcome> run_provider_session(providers::ProviderSession session,
                                                        providers::ProviderCapabilities caps,
                                                        std::uint64_t generation, StreamMode mode_at_open,
                                                        StreamContext& ctx);

}  // namespace qx::engine
