#include "callback_context.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "qx/unicode.hpp"

namespace qx::aoq::detail {

namespace {

using providers::AoqEvent;

void on_data(void* ctx, const std::uint8_t* bytes, std::uint32_t length) noexcept {
    if (ctx == nullptr || bytes == nullptr) return;
    try {
        static_cast<CallbackContext*>(ctx)->send(AoqEvent{AoqEvent::Data{{bytes, bytes + length}}});
    } catch (...) {
        // Out of memory on an SDK thread: the message is lost.
    }
}

void on_audio(void* ctx, const std::int16_t* samples, std::uint32_t count) noexcept {
    if (ctx == nullptr || samples == nullptr) return;
    auto* c = static_cast<CallbackContext*>(ctx);
    // Overlapping playback callbacks would both write the ring's single producer end:
    // the later one drops its frame.
    if (c->busy.exchange(1, std::memory_order_acq_rel) != 0) return;
    std::array<float, 480> chunk;  // 16-bit samples are exact in float
    std::uint32_t done = 0;
    while (done < count) {
        const auto n = std::min<std::uint32_t>(count - done, chunk.size());
        std::transform(samples + done, samples + done + n, chunk.begin(),
                       [](std::int16_t s) { return static_cast<float>(s); });
        const auto written = c->playback.push(std::span<const float>(chunk.data(), n));
        done += n;
        if (written < n) break;  // ring full: the rest of the frame is dropped
    }
    c->busy.store(0, std::memory_order_release);
}

void on_event(void* ctx, std::int32_t kind, std::int32_t code, const char* message) noexcept {
    if (ctx == nullptr) return;
    try {
        auto* c = static_cast<CallbackContext*>(ctx);
        std::string text = message != nullptr ? unicode::to_well_formed(message) : std::string();
        switch (kind) {
            case 1:
                // Connection statuses 0 and 3 mean the connection is gone; the others
                // are progress the link does not report.
                if (code == 0 || code == 3) c->send(AoqEvent{AoqEvent::Disconnected{fmt::format("connection status {}", code)}});
                break;
            case 2: c->send(AoqEvent{AoqEvent::Error{code, std::move(text)}}); break;
            default: c->send(AoqEvent{AoqEvent::Warning{code, std::move(text)}}); break;
        }
    } catch (...) {
        // Out of memory on an SDK thread: the event is lost.
    }
}

}  // namespace

std::uint64_t playback_ring_capacity(std::uint32_t playback_sample_rate) noexcept {
    return 4 * static_cast<std::uint64_t>(std::max<std::uint32_t>(playback_sample_rate, 8000));
}

QXAqCallbacks make_callbacks(CallbackContext* context) noexcept {
    QXAqCallbacks callbacks{};
    callbacks.ctx = context;
    callbacks.on_data = &on_data;
    callbacks.on_audio = &on_audio;
    callbacks.on_event = &on_event;
    return callbacks;
}

}  // namespace qx::aoq::detail
