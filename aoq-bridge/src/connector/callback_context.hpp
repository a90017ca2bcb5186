#pragma once

#include <atomic>
#include <cstdint>

#include "qx/audio/audio_ring.hpp"
#include "qx/aoq/qxaq.h"
#include "qx/providers/aoq_event.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::aoq::detail {

// What the bridge's callbacks reach through `ctx`, on the SDK's threads.
struct CallbackContext {
    CallbackContext(rt::MpscSender<providers::AoqEvent> events, audio::RingProducer playback) noexcept
        : events(std::move(events)), playback(std::move(playback)) {}

    // Forwards into the unbounded event queue; dropped when its reader is gone.
    void send(providers::AoqEvent event) { (void)events.try_send(std::move(event)); }

    rt::MpscSender<providers::AoqEvent> events;
    audio::RingProducer playback;        // written only by the callback holding `busy`
    std::atomic<std::uint8_t> busy{0};   // a playback callback is running
};

// The playback ring's capacity for a playback rate: four seconds, at least 32000 samples.
[[nodiscard]] std::uint64_t playback_ring_capacity(std::uint32_t playback_sample_rate) noexcept;

// The callback record that forwards into `context`.
[[nodiscard]] QXAqCallbacks make_callbacks(CallbackContext* context) noexcept;

}  // namespace qx::aoq::detail
