#pragma once

// The session engine's audio backend over the audio kit (qxak_). It turns the kit's C
// records into the audio layer's records, remembers when each meeting application was
// first seen in its current call (the one thing the kit does not keep), wraps each kit
// object in a MacStream and turns kit failures into AudioErrors.
//
//     auto backend = make_kit_backend();          // the kit must answer version 1
//     if (!backend) log the error and fall back to the fake backend;
//     auto apps = (*backend)->meeting_apps();     // in a call first, then producing audio
//
// Every operation may run on any thread, several at once; the open, stop and permission
// calls block their thread on the kit (never call them from a real-time thread). The
// only lock is the call-start map's, held for one pass over it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/audio/audio_backend.hpp"
#include "qx/clock.hpp"
#include "qx/platform_macos/kit_api.hpp"

namespace qx::platform_macos {

// The virtual-microphone driver's input device, which meeting applications record.
inline constexpr std::string_view kVirtualMicUid = "io.orvandelle.desktop.virtualmic";
// The kit interface version this backend speaks.
inline constexpr std::int32_t kKitAbiVersion = 1;

class MacAudioBackend final : public audio::AudioBackend {
public:
    // A backend over `api` (the kit's own functions unless a test scripts them), reading
    // the wall clock from `clock`, which must outlive the backend.
    explicit MacAudioBackend(KitApi api = KitApi::real(), const Clock& clock = system_clock());

    // "MacAudioBackend { call_started: {\"us.zoom.xos\": 1700000000000} }".
    [[nodiscard]] std::string debug() const override;
    // The kit's meeting applications, stably sorted (in a call first, then producing
    // audio), idle browsers left out, each in a call stamped with the Unix ms at which
    // it was first seen in that call. A kit failure changes nothing and is returned.
    std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() override;
    // Microphone and system audio; kit answers outside 0..2 become Unknown.
    audio::PermissionPair permissions() override;
    // Asks the user (blocks until answered); never an error.
    std::expected<audio::PermissionStatus, audio::AudioError> request_permission(audio::PermissionKind kind) override;
    // The kit's snapshot for the virtual microphone; installed only when the feed device
    // exists too. The empty snapshot (and a warning) when the kit fails.
    audio::DeviceSnapshot devices() override;
    // All false when the kit cannot tell.
    audio::AccessibilityPrefs accessibility_prefs() override;
    // The kit's playback devices in its order; records without a UID are skipped.
    std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() override;
    // Hands the UID (none, or one with a NUL byte: clear) to the kit; a refusal is logged.
    void set_preferred_output(std::optional<std::string> uid) override;
    // A process tap on the application or process. A negative pid fails with
    // MeetingAppNotFound("pid N"), a bundle id with a NUL byte with DeviceUnavailable,
    // both without calling the kit.
    StreamResult open_meeting_capture(const audio::MeetingTarget& target,
                                      std::unique_ptr<audio::CaptureSink> sink) override;
    // The voice-processing I/O: voice processing and microphone capture exactly when a
    // sink is given, playback exactly when a source is given.
    StreamResult open_voice_io(std::unique_ptr<audio::CaptureSink> microphone,
                               std::unique_ptr<audio::RenderSource> listening) override;
    // Output into the virtual microphone's feed device; DriverNotInstalled without it.
    StreamResult open_virtual_mic_feed(std::unique_ptr<audio::RenderSource> source) override;

private:
    const KitApi api_;
    const Clock& clock_;
    mutable std::mutex call_started_mutex_;
    // Bundle id -> Unix ms at which the application was first seen in its current call.
    std::map<std::string, std::uint64_t> call_started_;  // guarded by call_started_mutex_
};

// The backend over the kit when the kit answers interface version 1; otherwise the
// platform error -10 "QXAudioKit ABI {found}, expected 1", on which the shell logs "macOS
// audio backend unavailable" and falls back to the fake backend. The version alone
// decides: no kit call is made, so a call that happens to fail at start-up cannot keep
// the process on the fake backend.
[[nodiscard]] std::expected<std::shared_ptr<audio::AudioBackend>, audio::AudioError> make_kit_backend(
    KitApi api = KitApi::real(), const Clock& clock = system_clock());

}  // namespace qx::platform_macos
