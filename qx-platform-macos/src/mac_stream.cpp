/*
 * Owns one kit object together with the sink and source its callbacks write to and read from. The
 * kit calls the trampolines with a raw context pointer, so the contexts may be released only once
 * the kit has stopped. A successful stop() releases them but keeps the handle; the destructor
 * destroys the handle first and the contexts after it.
 */
#include "qx/platform_macos/mac_stream.hpp"

#include <span>

#include <fmt/core.h>

#include "qx/platform_macos/kit_error.hpp"

namespace qx::platform_macos {
namespace {

// Joins several lambdas into one visitor. There is no catch-all, so a new handle type fails to
// compile until each visit handles it.
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};

std::string_view kind_of(const MacStream::Handle& handle) {
    return std::visit(Overload{[](std::monostate) { return std::string_view("none"); },
                               [](qxak_tap*) { return std::string_view("process-tap"); },
                               [](qxak_voice_io*) { return std::string_view("voice-io"); },
                               [](qxak_device_io*) { return std::string_view("device-output"); }},
                      handle);
}

}  // namespace

void capture_trampoline(void* context, const float* samples, std::uint32_t frames, std::uint64_t host_time_ns) {
    // An empty block is dropped here, so the sink's counters and last host time stay as they were.
    if (context == nullptr || samples == nullptr || frames == 0) return;
    static_cast<audio::CaptureSink*>(context)->push(std::span<const float>(samples, frames), host_time_ns);
}

// Returns the number of frames written. With 0 the buffer has not been touched.
std::uint32_t render_trampoline(void* context, float* samples, std::uint32_t frames) {
    if (context == nullptr || samples == nullptr || frames == 0) return 0;
    static_cast<audio::RenderSource*>(context)->render(std::span<float>(samples, frames));
    return frames;
}

// The flags test the members because the parameters have been moved from by then. This needs
// capture_ and render_ declared before them, and contexts_held_ declared last.
MacStream::MacStream(KitApi api, Handle handle, std::unique_ptr<audio::CaptureSink> capture,
                     std::unique_ptr<audio::RenderSource> render)
    : api_(api),
      kind_(kind_of(handle)),
      handle_(handle),
      capture_(std::move(capture)),
      render_(std::move(render)),
      has_capture_(capture_ != nullptr),
      has_render_(render_ != nullptr),
      contexts_held_(has_capture_ || has_render_) {}

MacStream::~MacStream() {
    const Handle handle = std::exchange(handle_, std::monostate{});
    // The kit stops the object before destroying it, so its callbacks are over when the
    // contexts go below.
    std::visit(Overload{[](std::monostate) {}, [&](qxak_tap* h) { api_.tap_destroy(h); },
                        [&](qxak_voice_io* h) { api_.voice_io_destroy(h); },
                        [&](qxak_device_io* h) { api_.device_io_destroy(h); }},
               handle);
    capture_.reset();
    render_.reset();
}

std::string MacStream::debug() const {
    const bool live = !std::holds_alternative<std::monostate>(handle_);
    const bool held = contexts_held_.load();
    // Both contexts go together, so one flag tells whether either is still held.
    return fmt::format("MacStream {{ kind: \"{}\", live: {}, capture: {}, render: {} }}", kind_, live,
                       held && has_capture_, held && has_render_);
}

std::expected<void, audio::AudioError> MacStream::stop() {
    // Of two threads stopping at once, the second waits, then finds the contexts released and
    // succeeds without asking the kit again.
    std::lock_guard lock(stop_mutex_);
    if (std::holds_alternative<std::monostate>(handle_) || !contexts_held_.load()) return {};
    const std::int32_t status =
        std::visit(Overload{[](std::monostate) { return std::int32_t{QXAK_OK}; },
                            [&](qxak_tap* h) { return api_.tap_stop(h); },
                            [&](qxak_voice_io* h) { return api_.voice_io_stop(h); },
                            [&](qxak_device_io* h) { return api_.device_io_stop(h); }},
                   handle_);
    // After a refused stop the callbacks may still run, so the contexts stay and the caller can
    // try again.
    if (status != QXAK_OK) return std::unexpected(kit_error(api_, status, std::nullopt));
    contexts_held_.store(false);
    capture_.reset();
    render_.reset();
    return {};
}

bool MacStream::is_running() const {
    // After a successful stop this answers without asking the kit, although the handle still
    // exists.
    if (!contexts_held_.load()) return false;
    return std::visit(Overload{[](std::monostate) { return false; },
                               [&](qxak_tap* h) { return api_.tap_is_running(h) == 1; },
                               [&](qxak_voice_io* h) { return api_.voice_io_is_running(h) == 1; },
                               [&](qxak_device_io* h) { return api_.device_io_is_running(h) == 1; }},
                      handle_);
}

}  // namespace qx::platform_macos
