#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/rt/buffer_pool.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::providers {

// One chunk of the audio queue: mono 16-bit little-endian PCM at the provider's input
// sample rate. The bytes are a std::vector the provider reads as one; a chunk made over a
// pool (the stream's) hands its buffer back to that pool when the provider is done with
// it, so that the stream's next chunk reuses it instead of taking new memory.
class PcmChunk : public std::vector<std::uint8_t> {
public:
    using Pool = rt::BufferPool<std::uint8_t>;
    using std::vector<std::uint8_t>::vector;
    PcmChunk() = default;
    PcmChunk(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
    // An empty chunk over a buffer of `pool`, given back to it at the end.
    explicit PcmChunk(std::shared_ptr<Pool> pool) : std::vector<std::uint8_t>(pool->take()), pool_(std::move(pool)) {}
    PcmChunk(const PcmChunk&) = default;
    PcmChunk(PcmChunk&& o) noexcept = default;
    PcmChunk& operator=(const PcmChunk&) = default;
    PcmChunk& operator=(PcmChunk&& o) noexcept {
        give_back();
        std::vector<std::uint8_t>::operator=(std::move(o));
        pool_ = std::move(o.pool_);
        return *this;
    }
    ~PcmChunk() { give_back(); }

private:
    void give_back() noexcept {
        if (auto pool = std::exchange(pool_, nullptr)) {
            try {
                pool->give_back(std::move(static_cast<std::vector<std::uint8_t>&>(*this)));
            } catch (...) {  // the buffer is freed instead
            }
        }
    }

    std::shared_ptr<Pool> pool_;
};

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
