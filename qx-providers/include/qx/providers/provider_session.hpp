#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::providers {

// One chunk of the audio queue: mono 16-bit little-endian PCM at the provider's input
// sample rate.
using PcmChunk = std::vector<std::uint8_t>;

// Queue capacities of every provider session.
inline constexpr std::size_t kAudioQueueCapacity = 100;    // PCM chunks
inline constexpr std::size_t kEventQueueCapacity = 512;    // ProviderEvents
inline constexpr std::size_t kControlQueueCapacity = 16;   // ProviderControls

// The three queues of a provider session, made together at the start of every
// connect: the stream's ends go into the ProviderSession it gets back, the provider's
// tasks keep the far ends (audio and control receivers, event sender).
[[nodiscard]] inline std::pair<rt::MpscSender<PcmChunk>, rt::MpscReceiver<PcmChunk>> audio_queue() {
    return rt::Mpsc<PcmChunk>::bounded(kAudioQueueCapacity);
}
[[nodiscard]] inline std::pair<rt::MpscSender<ProviderEvent>, rt::MpscReceiver<ProviderEvent>> event_queue() {
    return rt::Mpsc<ProviderEvent>::bounded(kEventQueueCapacity);
}
[[nodiscard]] inline std::pair<rt::MpscSender<ProviderControl>, rt::MpscReceiver<ProviderControl>> control_queue() {
    return rt::Mpsc<ProviderControl>::bounded(kControlQueueCapacity);
}

// An open provider session as the stream owns it. The stream is the single producer of
// audio (sent without waiting; a full queue drops the chunk) and control items (sent
// with waiting), and the single consumer of events. Dropping these ends tells the
// provider to stop its tasks and release its connection; the provider ends the session
// from its side by sending Closed and dropping its event sender.
struct ProviderSession {
    rt::MpscSender<PcmChunk> audio;          // capacity 100
    rt::MpscReceiver<ProviderEvent> events;  // capacity 512
    rt::MpscSender<ProviderControl> control; // capacity 16
};

}  // namespace qx::providers
