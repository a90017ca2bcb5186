// The interface's handle functions: create, query, stop and destroy of process taps,
// voice I/O engines and device I/O.

#include <string>

#include "qxak/error.hpp"
#include "qxak/kit_objects.hpp"
#include "qxak/qxak.h"

using qxak::QXAKError;

namespace qxak {

// A target holds either a bundle target or a pid, so when get_if finds no bundle the std::get
// below reads the pid. Pid 412 gives "pid 412".
std::string TapTarget::description() const {
    if (const auto* bundle = std::get_if<BundleTarget>(&what)) {
        return "bundle " + bundle->bundle_id;
    }
    return "pid " + std::to_string(std::get<std::int32_t>(what));
}

}  // namespace qxak

namespace {

// Raises "null output pointer" (or `text`) for a NULL out pointer, else clears it.
template <class Handle>
void require_out(Handle** out, const char* text = "null output pointer") {
    // The out pointer is tested before anything is written through it, then cleared, so a later
    // failure in the same create leaves the caller with null and not a stale handle. It throws, so
    // the creates here call it inside run_wrapped.
    if (out == nullptr) {
        throw QXAKError(QXAK_E_ARGUMENT, text);
    }
    *out = nullptr;
}

std::string device_uid(const char* uid) {
    // Text that fails valid_utf8 and empty text raise the same error, so the builders receive a
    // non-empty UID.
    if (!qxak::valid_utf8(uid) || *uid == '\0') {
        throw QXAKError(QXAK_E_ARGUMENT, "empty device UID");
    }
    return uid;
}

// Runs `ask` on the object's queue and casts the result to the type of `none`, so the fallback
// literal also fixes the return type. A null handle or any exception gives `none`, which means a
// caller cannot tell a failure from a real zero.
template <class Handle, class Query, class Answer>
Answer query(Handle* handle, Query ask, Answer none) noexcept {
    if (handle == nullptr) {
        return none;
    }
    try {
        return qxak::on_queue(*handle->object, [&] { return static_cast<Answer>(ask(*handle->object)); });
    } catch (...) {
        return none;
    }
}

// Unlike query, this reports a null handle as an argument error. The handle itself stays allocated
// after the stop, so it still has to be destroyed.
template <class Handle>
int32_t stop(Handle* handle, const char* null_text) {
    return qxak::run_wrapped([&] {
        if (handle == nullptr) {
            throw QXAKError(QXAK_E_ARGUMENT, null_text);
        }
        qxak::on_queue(*handle->object, [&] { handle->object->stop(); });
    });
}

// Stops the object on its own queue first and deletes afterwards, because the queued lambda still
// reads the handle. Null does nothing. After the call the pointer is dangling and must not be
// passed to any function here.
template <class Handle>
void destroy(Handle* handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    try {
        qxak::on_queue(*handle->object, [&] { handle->object->stop(); });
    } catch (...) {
        // The handle goes all the same; a failed stop has nothing left to report to.
    }
    delete handle;
}

// The wrapped part of a device create: `build` makes the object for the checked UID.
template <class Build>
int32_t create_device_io(const char* uid, qxak_device_io** out, Build build) {
    // The out pointer is cleared before the UID is checked, and it is set only once build and
    // open_handle have both succeeded, so a throw at any step leaves it null.
    return qxak::run_wrapped([&] {
        require_out(out);
        *out = qxak::open_handle<qxak_device_io>(build(device_uid(uid)));
    });
}

// Options of a device I/O on any device: the device's own rate and buffer size.
qxak::DeviceIoOptions any_device(const std::string& uid) {
    return {uid, false, std::nullopt, QXAKError(QXAK_E_DEVICE, "no device with UID " + uid)};
}

// A null out pointer is reported ahead of a null callback, and a null callback still leaves the
// out pointer cleared.
int32_t create_tap(const qxak::TapTarget& target, qxak_capture_fn callback, void* context, qxak_tap** out) {
    return qxak::run_wrapped([&] {
        require_out(out);
        if (callback == nullptr) {
            throw QXAKError(QXAK_E_ARGUMENT, "null capture callback");
        }
        *out = qxak::open_handle<qxak_tap>(qxak::make_process_tap(target, {callback, context}));
    });
}

}  // namespace

extern "C" {

int32_t qxak_tap_create_for_bundle(const char* bundle_id, qxak_capture_fn callback, void* context, qxak_tap** out) {
    // Rejected before create_tap is reached, so `out` is not written on this path and the caller
    // must go by the returned code.
    if (!qxak::valid_utf8(bundle_id) || *bundle_id == '\0') {
        return qxak::fail_direct(QXAK_E_ARGUMENT, "empty bundle id");
    }
    // The target and its matcher are built as arguments, before run_wrapped is entered, so what
    // they throw needs a handler here. Without it an exception would leave through the C
    // interface.
    try {
        return create_tap({qxak::BundleTarget{bundle_id, qxak::BundleMatcher::for_bundle_id(bundle_id)}}, callback, context,
                          out);
    } catch (...) {
        return qxak::fail_direct(QXAK_E_OTHER, "out of memory");
    }
}

int32_t qxak_tap_create_for_pid(int32_t pid, qxak_capture_fn callback, void* context, qxak_tap** out) {
    // Zero and negative pids stop here; -1 gives "invalid pid -1".
    if (pid <= 0) {
        return qxak::fail_direct(QXAK_E_ARGUMENT, "invalid pid " + std::to_string(pid));
    }
    return create_tap({pid}, callback, context, out);
}

uint32_t qxak_tap_process_count(qxak_tap* tap) {
    return query(tap, [](const qxak::TapObject& o) { return o.process_count(); }, 0u);
}

int32_t qxak_tap_is_running(qxak_tap* tap) {
    return query(tap, [](const qxak::TapObject& o) { return o.is_running() ? 1 : 0; }, 0);
}

int32_t qxak_tap_stop(qxak_tap* tap) { return stop(tap, "null tap"); }

void qxak_tap_destroy(qxak_tap* tap) { destroy(tap); }

int32_t qxak_voice_io_create(const qxak_voice_io_config* config, qxak_capture_fn capture, void* capture_context,
                             qxak_render_fn render, void* render_context, qxak_voice_io** out) {
    return qxak::run_wrapped([&] {
        // The config is checked first, so with a null config the out pointer is left as it was.
        // Both null cases share one text.
        if (config == nullptr) {
            throw QXAKError(QXAK_E_ARGUMENT, "null argument");
        }
        require_out(out, "null argument");
        qxak::VoiceIoOptions options;
        // Any nonzero flag counts as on, so 2 means the same as 1.
        options.voice_processing = config->voice_processing != 0;
        options.capture_mic = config->capture_mic != 0;
        options.playback = config->playback != 0;
        // A null callback is accepted here and leaves its option unset, for capture and render
        // alike.
        if (capture != nullptr) {
            options.capture = qxak::CaptureCallback{capture, capture_context};
        }
        if (render != nullptr) {
            options.render = qxak::RenderCallback{render, render_context};
        }
        // Kept in a local until the route has taken the engine, so the caller never receives a
        // handle whose registration failed.
        qxak_voice_io* handle = qxak::open_handle<qxak_voice_io>(qxak::make_voice_io(options));
        try {
            qxak::register_with_output_route(handle->object);
        } catch (...) {
            destroy(handle);  // a failed create hands out nothing
            throw;
        }
        *out = handle;
    });
}

int32_t qxak_voice_io_is_running(qxak_voice_io* io) {
    return query(io, [](const qxak::VoiceIoObject& o) { return o.is_running() ? 1 : 0; }, 0);
}

uint32_t qxak_voice_io_rebuild_count(qxak_voice_io* io) {
    return query(io, [](const qxak::VoiceIoObject& o) { return o.rebuild_count(); }, 0u);
}

int32_t qxak_voice_io_stop(qxak_voice_io* io) { return stop(io, "null voice IO"); }

void qxak_voice_io_destroy(qxak_voice_io* io) { destroy(io); }

int32_t qxak_virtual_mic_feed_create(const char* uid, qxak_render_fn render, void* context, qxak_device_io** out) {
    if (render == nullptr) {
        return qxak::fail_direct(QXAK_E_ARGUMENT, "null render callback");
    }
    return create_device_io(uid, out, [&](const std::string& text) {
        // Differs from any_device in its flag, its fixed 256 and its own error code, which lets a
        // caller tell a missing feed device from an ordinary missing one.
        const qxak::DeviceIoOptions options{
            text, true, 256u, QXAKError(QXAK_E_FEED_DEVICE, "virtual microphone feed device " + text + " not found")};
        return qxak::make_output_device_io(options, {render, context});
    });
}

int32_t qxak_output_device_create(const char* uid, qxak_render_fn render, void* context, qxak_device_io** out) {
    if (render == nullptr) {
        return qxak::fail_direct(QXAK_E_ARGUMENT, "null render callback");
    }
    return create_device_io(uid, out, [&](const std::string& text) {
        return qxak::make_output_device_io(any_device(text), {render, context});
    });
}

int32_t qxak_input_device_create(const char* uid, qxak_capture_fn capture, void* context, qxak_device_io** out) {
    if (capture == nullptr) {
        return qxak::fail_direct(QXAK_E_ARGUMENT, "null capture callback");
    }
    return create_device_io(uid, out, [&](const std::string& text) {
        return qxak::make_input_device_io(any_device(text), {capture, context});
    });
}

// The feed, output and input creates give the same handle type, so the device functions from here
// on serve all three.
int32_t qxak_device_io_is_running(qxak_device_io* io) {
    return query(io, [](const qxak::DeviceIoObject& o) { return o.is_running() ? 1 : 0; }, 0);
}

double qxak_device_io_device_sample_rate(qxak_device_io* io) {
    // The fallback must be written 0.0, since its type becomes the return type of query. With a
    // plain 0, a rate of 44100.5 would come back as 44100.
    return query(io, [](const qxak::DeviceIoObject& o) { return o.device_sample_rate(); }, 0.0);
}

uint32_t qxak_device_io_buffer_frames(qxak_device_io* io) {
    return query(io, [](const qxak::DeviceIoObject& o) { return o.buffer_frames(); }, 0u);
}

int32_t qxak_device_io_stop(qxak_device_io* io) { return stop(io, "null device IO"); }

void qxak_device_io_destroy(qxak_device_io* io) { destroy(io); }

}  // extern "C"
