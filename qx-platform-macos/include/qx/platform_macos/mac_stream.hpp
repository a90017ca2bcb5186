#pragma once

// One kit object (a process tap, the voice I/O or a device output) as the engine's
// AudioStream, with the capture sink and render source its callbacks reach.
//
//   opened  --stop ok-->  stopped (contexts released, handle kept, is_running false)
//      |                     |
//      +------ drop ---------+--> handle destroyed (the kit stops it first), then the
//                                 contexts still held are released
//
// The sink and source live on the heap (in their unique_ptrs) so their addresses stay
// fixed while the kit's real-time threads call the trampolines with them; they are
// released only after the kit has stopped calling. A failed stop keeps them and may be
// repeated.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "qx/audio/audio_stream.hpp"
#include "qx/audio/capture_sink.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/platform_macos/kit_api.hpp"

namespace qx::platform_macos {

// The capture callback handed to the kit with a CaptureSink as context: pushes the block
// when context, samples and frame count are all present, else does nothing. Real-time
// safe: no lock, no allocation.
void capture_trampoline(void* context, const float* samples, std::uint32_t frames, std::uint64_t host_time_ns);

// The render callback handed to the kit with a RenderSource as context: fills the whole
// block and answers `frames` when context and buffer are present and frames > 0, else
// answers 0 and leaves the block alone. Real-time safe.
std::uint32_t render_trampoline(void* context, float* samples, std::uint32_t frames);

class MacStream final : public audio::AudioStream {
public:
    // The kit object held; monostate once destroyed.
    using Handle = std::variant<std::monostate, qxak_tap*, qxak_voice_io*, qxak_device_io*>;

    // Takes over a started kit object (non-null) and the contexts its callbacks use.
    MacStream(KitApi api, Handle handle, std::unique_ptr<audio::CaptureSink> capture,
              std::unique_ptr<audio::RenderSource> render);
    // Destroys the kit object, then releases the contexts.
    ~MacStream() override;

    // "MacStream { kind: \"voice-io\", live: true, capture: true, render: false }".
    [[nodiscard]] std::string debug() const override;
    // Stops the kit object and releases the contexts; the kit's AudioError (contexts
    // kept) when it refuses. Succeeds at once when already stopped.
    std::expected<void, audio::AudioError> stop() override;
    // Whether the kit reports the object running; false once stopped.
    [[nodiscard]] bool is_running() const override;

    // "process-tap", "voice-io" or "device-output".
    [[nodiscard]] std::string_view kind() const noexcept { return kind_; }

private:
    const KitApi api_;
    const std::string_view kind_;
    std::mutex stop_mutex_;                        // one stop at a time
    Handle handle_;                                // changed only by the destructor
    std::unique_ptr<audio::CaptureSink> capture_;  // guarded by stop_mutex_
    std::unique_ptr<audio::RenderSource> render_;  // guarded by stop_mutex_
    const bool has_capture_;                       // a capture context was handed over
    const bool has_render_;                        // a render context was handed over
    // Whether a context is still held, readable from any thread.
    std::atomic<bool> contexts_held_;
};

}  // namespace qx::platform_macos
