#pragma once

#include <atomic>
#include <cstdint>

namespace qx::engine {

// The live measurements and switches of one direction's stream, shared by the stream
// task, the channel controls, the voice-I/O watch and the health task. Every field is
// its own atomic cell; readers take each value as it is, without a lock, so values read
// one after the other may come from neighbouring moments.
struct StreamMeter {
    // Translated speech waiting in the direction's output ring, in samples at 48000 Hz.
    std::atomic<std::uint64_t> backlog_samples{0};
    // Ms from the start of the last measured utterance to its first translated text; 0 until measured.
    std::atomic<std::uint64_t> first_text_ms{0};
    // Ms from the start of the last measured utterance to its first translated speech; 0 until measured.
    std::atomic<std::uint64_t> first_audio_ms{0};
    // 10 ms frames of captured audio not sent because the provider's audio queue was full.
    std::atomic<std::uint64_t> unsent_frames{0};
    // The same audio in samples at 48000 Hz (exact: a tick's audio is rarely whole frames).
    std::atomic<std::uint64_t> unsent_samples{0};
    // Samples of translated speech at 48000 Hz that did not fit into the output ring.
    std::atomic<std::uint64_t> unplayed_samples{0};
    // Level of the audio taken in the last tick, dBFS in [-100, 0].
    std::atomic<float> input_level_db{-100.0F};
    // Level of the last block of translated speech, dBFS in [-100, 0].
    std::atomic<float> output_level_db{-100.0F};
    // Provider runs of this direction that ended and were followed by another attempt.
    std::atomic<std::uint32_t> reconnects{0};
    // Text events (recognised or translated, not empty) the providers' sessions delivered.
    std::atomic<std::uint64_t> texts{0};
    // Captured audio may be sent to the provider.
    std::atomic<bool> send_audio{false};
    // Translated speech may be played (listening for "them", speaking for "me").
    std::atomic<bool> play_output{false};
    // The playback path of the output ring exists.
    std::atomic<bool> output_ready{false};
    // One-shot request to end the current utterance (set on push-to-talk release, taken by the run).
    std::atomic<bool> flush_requested{false};
    // The voice-activity gate is open.
    std::atomic<bool> voice_active{false};
};

}  // namespace qx::engine
