#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/audio_error.hpp"
#include "qx/audio/audio_stream.hpp"
#include "qx/audio/device_snapshot.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/audio/meeting_target.hpp"
#include "qx/audio/output_device.hpp"
#include "qx/audio/permission.hpp"

namespace qx::audio {

// The unique identifier of the virtual-microphone driver's feed device.
inline constexpr std::string_view kVirtualMicFeedUid = "io.orvandelle.desktop.feed";

// The audio graph's endpoints that streams call from their real-time threads: a
// capture stream pushes each block into a CaptureSink, a render stream fills each
// block from a RenderSource. They are moved into the stream when it opens and
// released with it.
class CaptureSink;
class RenderSource;

// Microphone and system-audio permission, as `AudioBackend::permissions` answers.
struct PermissionPair {
    PermissionStatus microphone = PermissionStatus::Unknown;
    PermissionStatus system_audio = PermissionStatus::Unknown;

    friend bool operator==(const PermissionPair&, const PermissionPair&) = default;
};

// The one way the session engine reaches the machine's audio. Exactly one backend
// exists per process, shared by reference count; every implementation is safe to
// call from several threads at once. All audio across this interface is mono
// 32-bit float at 48000 Hz.
//
// Queries that cannot fail degrade to empty or unknown answers; the rest return
// an AudioError, which callers facing the user turn into an AppError with
// `qx::from_audio`.
class AudioBackend {
public:
    using StreamResult = std::expected<std::unique_ptr<AudioStream>, AudioError>;

    virtual ~AudioBackend() = default;
    AudioBackend() = default;
    AudioBackend(const AudioBackend&) = delete;
    AudioBackend& operator=(const AudioBackend&) = delete;

    // A one-line description for logs.
    [[nodiscard]] virtual std::string debug() const = 0;

    // The meeting applications in order of preference: in a call first, then those
    // producing audio, then the rest; browsers only while in a call or producing audio.
    virtual std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() = 0;

    // The microphone and system-audio permission states.
    virtual PermissionPair permissions() = 0;

    // Asks the user for a permission; may block until the system prompt is answered.
    virtual std::expected<PermissionStatus, AudioError> request_permission(PermissionKind kind) = 0;

    // The devices now; the empty snapshot when they cannot be queried.
    virtual DeviceSnapshot devices() = 0;

    // The accessibility preferences; all false when the platform cannot be asked.
    virtual AccessibilityPrefs accessibility_prefs() = 0;

    // The playback devices the user may choose for listening.
    virtual std::expected<std::vector<OutputDevice>, AudioError> output_devices() = 0;

    // Sets (or, with none, clears) the preferred playback device; a failure is only
    // logged by the backend.
    virtual void set_preferred_output(std::optional<std::string> uid) = 0;

    // Captures the meeting application's output into `sink`. Fails with
    // MeetingAppNotFound when the target names no running process and with
    // PermissionDenied{SystemAudio} when other applications' audio may not be captured.
    virtual StreamResult open_meeting_capture(const MeetingTarget& target, std::unique_ptr<CaptureSink> sink) = 0;

    // Opens the voice-processing I/O: captures the microphone into `microphone` (echo
    // cancellation on exactly when a sink is given) and plays `listening` on the
    // listening output. Either may be null.
    virtual StreamResult open_voice_io(std::unique_ptr<CaptureSink> microphone,
                                       std::unique_ptr<RenderSource> listening) = 0;

    // Renders `source` into the virtual microphone's feed device
    // (kVirtualMicFeedUid); DriverNotInstalled when that device is missing.
    virtual StreamResult open_virtual_mic_feed(std::unique_ptr<RenderSource> source) = 0;

    // An optional yes/no that no part of the system relies on; none unless a backend
    // has something to say.
    [[nodiscard]] virtual std::optional<bool> extra_flag() const { return std::nullopt; }

    // Device blocks the backend's streams missed so far (their thread woke a whole period
    // late or more), when the backend counts them; none otherwise.
    [[nodiscard]] virtual std::optional<std::uint64_t> device_missed_blocks() const { return std::nullopt; }
};

}  // namespace qx::audio
