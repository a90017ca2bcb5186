#pragma once

// The per-session audio plumbing between the platform streams and the engine's tasks.
// All audio here is mono 32-bit float at 48000 Hz.
//
//   meeting capture ──► meeting stream ring (2 s) ─────────────► "them" stream task
//                   └─► meeting original ring (0.5 s) ──┐
//   "them" task ──────► listen queue (30 s) ────────────┴─ mix ─► listening output
//   voice I/O mic ────► microphone stream ring (2 s) ──────────► "me" stream task
//                   └─► microphone passthrough ring (0.5 s) ─┐
//   "me" task ────────► speak queue (30 s) ──────────────────┴ mix ► virtual mic feed
//
// The passthrough rings are read latency-capped (never more than 100 ms behind); the
// translated-speech queues play in full. Gains come from AudioControls. The voice I/O
// opens on its own thread after `audio_graph_open` returns; its result arrives on
// `AudioGraph::voice_io_reply`, which `voice_io_watch_task` (voice_io_watch.hpp) turns
// into alerts.
//
//     auto graph = co_await rt::spawn_blocking([&] { return audio_graph_open(target, backend, controls); });
//     ...
//     graph->close();   // at the end of the session

#include <expected>
#include <memory>
#include <optional>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/audio_ring.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/audio_controls.hpp"
#include "qx/engine/voice_io_slot.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/oneshot.hpp"

namespace qx::engine {

// Ring capacities, in frames at 48000 Hz.
inline constexpr std::uint64_t kStreamRingFrames = 96000;       // 2 s, drained by a stream task
inline constexpr std::uint64_t kPassthroughRingFrames = 24000;  // 0.5 s, capped at 100 ms
inline constexpr std::uint64_t kSpeechQueueFrames = 1440000;    // 30 s of translated speech

// What the voice I/O's opener thread reports: opened, or why not.
using VoiceIoResult = std::expected<void, audio::AudioError>;

// What `audio_graph_open` hands the session.
struct AudioGraph {
    // The meeting capture; the engine's controls keep only a weak reference.
    std::shared_ptr<audio::AudioStream> meeting_capture;
    // The virtual microphone's feed, or null with `feed_error` when it could not open.
    std::shared_ptr<audio::AudioStream> feed;
    std::optional<audio::AudioError> feed_error;
    // Receives the voice I/O's stream when its thread opens it.
    std::shared_ptr<VoiceIoSlot> voice_io;
    // The voice I/O's open result.
    rt::OneshotReceiver<VoiceIoResult> voice_io_reply;
    // Read by the "them" and "me" stream tasks.
    audio::RingConsumer meeting_stream;
    audio::RingConsumer microphone_stream;
    // Written by the "me" and "them" stream tasks with translated speech.
    audio::RingProducer speak_queue;
    audio::RingProducer listen_queue;
    // The capture sinks' counters (the health task watches the meeting capture's).
    std::shared_ptr<audio::StreamCounters> meeting_counters;
    std::shared_ptr<audio::StreamCounters> microphone_counters;
    // The render sources' counters: the listening output's ("them") and the feed's ("me").
    std::shared_ptr<audio::StreamCounters> listening_counters;
    std::shared_ptr<audio::StreamCounters> feed_counters;
    AudioControls controls;

    // Tears the streams down: closes the voice-I/O slot and stops its stream (a voice
    // I/O that opens later is stopped at once), and drops this graph's holders of the
    // meeting capture and the feed, which stop when their last holder goes. The ring
    // ends stay with whoever holds them; each ring is freed by its last end.
    void close();
};

// Builds the session's graph: opens the meeting capture (its failure is the result),
// then the virtual microphone's feed (a failure is kept in `feed_error`), and starts
// the thread "qx-voice-io-open" for the voice I/O without waiting for it. Blocking:
// call it on the blocking pool. Logs "audio graph opened" with meeting_ms and
// virtual_mic_ms.
[[nodiscard]] std::expected<AudioGraph, audio::AudioError> audio_graph_open(const audio::MeetingTarget& target,
                                                                            std::shared_ptr<audio::AudioBackend> backend,
                                                                            AudioControls controls);

// The body of the thread "qx-voice-io-open": opens the voice I/O, puts the stream into
// `slot` (or stops it when the slot is already closed), logs, and sends the result on
// `reply` (dropped when nobody listens any more).
void voice_io_open(std::unique_ptr<audio::CaptureSink> microphone, std::unique_ptr<audio::RenderSource> listening,
                   std::shared_ptr<audio::AudioBackend> backend, std::shared_ptr<VoiceIoSlot> slot,
                   rt::OneshotSender<VoiceIoResult> reply);

}  // namespace qx::engine
