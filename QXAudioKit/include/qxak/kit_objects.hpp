#pragma once

// The kit objects that stand behind the interface's handles, and the kit services the
// interface hands its work to.
//
// A handle is one counted reference to a kit object. Each object owns a serial queue on
// which all its control work runs; the interface runs start, queries and stop there
// synchronously, so they never overlap the object's own timers and listeners:
//
//     qxak_tap* tap = qxak::open_handle<qxak_tap>(qxak::make_process_tap(target, callback));
//     qxak_tap_is_running(tap);   // is_running() on the object's queue
//     qxak_tap_destroy(tap);      // stop() on the queue, then the reference goes
//
// Nothing here may be called from an object's own queue.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qxak/audio_buffers.hpp"
#include "qxak/error.hpp"
#include "qxak/meeting_apps.hpp"
#include "qxak/qxak.h"
#include "simplat/queue.hpp"

namespace qxak {

class KitObject {
public:
    virtual ~KitObject() = default;
    // The object's own serial queue.
    [[nodiscard]] virtual simplat::Queue& queue() = 0;
    // Starts the object; throws QXAKError when it cannot. Runs on queue().
    virtual void start() = 0;
    // Stops the object; safe to repeat; no callback runs once it returns. Runs on queue().
    virtual void stop() = 0;
    // Runs on queue().
    [[nodiscard]] virtual bool is_running() const = 0;
};

class TapObject : public KitObject {
public:
    // Process objects tapped now.
    [[nodiscard]] virtual std::uint32_t process_count() const = 0;
};

class VoiceIoObject : public KitObject {
public:
    // Engine rebuilds so far.
    [[nodiscard]] virtual std::uint32_t rebuild_count() const = 0;
    // The output route's word on where playback belongs now (a device UID, none for the
    // system default). Runs on queue().
    virtual void apply_output(const std::optional<std::string>& target) = 0;
};

class DeviceIoObject : public KitObject {
public:
    [[nodiscard]] virtual double device_sample_rate() const = 0;   // Hz
    [[nodiscard]] virtual std::uint32_t buffer_frames() const = 0; // frames
};

}  // namespace qxak

// The handle types of the interface: one reference each.
struct qxak_tap {
    std::shared_ptr<qxak::TapObject> object;
};
struct qxak_voice_io {
    std::shared_ptr<qxak::VoiceIoObject> object;
};
struct qxak_device_io {
    std::shared_ptr<qxak::DeviceIoObject> object;
};

namespace qxak {

// Runs `work` synchronously on the object's queue and passes back what it raised.
template <class Work>
auto on_queue(KitObject& object, Work&& work) {
    std::exception_ptr raised;
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        object.queue().sync([&] {
            try {
                work();
            } catch (...) {
                raised = std::current_exception();
            }
        });
        if (raised) {
            std::rethrow_exception(raised);
        }
    } else {
        std::optional<Result> result;
        object.queue().sync([&] {
            try {
                result.emplace(work());
            } catch (...) {
                raised = std::current_exception();
            }
        });
        if (raised) {
            std::rethrow_exception(raised);
        }
        return *result;
    }
}

// Starts a freshly built object on its queue and wraps it in a new handle; when the start
// raises, the object is dropped and the error passes on.
template <class Handle, class Object>
Handle* open_handle(std::shared_ptr<Object> object) {
    on_queue(*object, [&] { object->start(); });
    return new Handle{std::move(object)};
}

// The processes of an application: the identifier exactly as the caller gave it, and the
// rule that decides which processes belong to it.
struct BundleTarget {
    std::string bundle_id;
    BundleMatcher matcher;
};

// What a process tap captures: the processes of an application, or one process (pid > 0).
struct TapTarget {
    std::variant<BundleTarget, std::int32_t> what;
    // For messages: "bundle <identifier as given>" or "pid <n>".
    [[nodiscard]] std::string description() const;
};

struct VoiceIoOptions {
    bool voice_processing = false;
    bool capture_mic = false;
    bool playback = false;
    std::optional<CaptureCallback> capture;
    std::optional<RenderCallback> render;
};

struct DeviceIoOptions {
    std::string uid;
    bool prefer_canonical_rate = false;
    std::optional<std::uint32_t> io_buffer_frames;  // frames
    QXAKError missing_device;                      // raised when no device has the UID
};

// One playback device for the output-device list.
struct OutputDeviceInfo {
    std::string uid;
    std::string name;
    std::optional<bool> is_headphones;  // none: cannot tell
    bool is_system_default = false;
};

// The device snapshot for the interface.
struct DeviceSnapshot {
    std::optional<std::string> default_input_name;
    std::optional<std::string> default_output_name;
    std::optional<bool> output_is_headphones;
    bool virtual_mic_installed = false;
    bool virtual_mic_in_use = false;
};

// Kit services behind the interface. Each builds its object (not started) or answers;
// construction failures are QXAKErrors.
[[nodiscard]] std::shared_ptr<TapObject> make_process_tap(const TapTarget& target, CaptureCallback callback);
[[nodiscard]] std::shared_ptr<VoiceIoObject> make_voice_io(const VoiceIoOptions& options);
[[nodiscard]] std::shared_ptr<DeviceIoObject> make_output_device_io(const DeviceIoOptions& options,
                                                                    RenderCallback render);
[[nodiscard]] std::shared_ptr<DeviceIoObject> make_input_device_io(const DeviceIoOptions& options,
                                                                   CaptureCallback capture);
// Lets a started voice engine follow the preferred playback device.
void register_with_output_route(const std::shared_ptr<VoiceIoObject>& voice_io);
// Sets (or clears) the preferred playback device of the output route.
void set_preferred_output(const std::optional<std::string>& uid);
[[nodiscard]] std::vector<OutputDeviceInfo> output_devices();
[[nodiscard]] DeviceSnapshot device_snapshot(const std::optional<std::string>& virtual_mic_uid);

}  // namespace qxak
