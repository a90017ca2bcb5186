/*
 * Turns the answers of a C audio kit into the audio layer's records, streams and errors. A listing
 * lets the kit fill a pointer and a count, copies the records into owned strings, frees the kit's
 * memory and then works on the copies. The open calls give the kit the raw address of a sink or
 * source as callback context, then move its ownership into a MacStream that keeps it alive.
 * Failures come back through kit_error, except that device and accessibility queries fall back to
 * default records. Call start times outlast a single listing and are guarded by a mutex.
 */
#include "qx/platform_macos/mac_audio_backend.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/log.hpp"
#include "qx/platform_macos/kit_error.hpp"
#include "qx/platform_macos/mac_stream.hpp"

namespace qx::platform_macos {
namespace {

constexpr std::string_view kLogTarget = "qx_platform_macos";

using audio::AudioError;
using audio::PermissionStatus;

// A kit permission answer as a status: 0..2 keep their meaning, anything else is Unknown.
PermissionStatus permission_from_kit(std::int32_t raw) {
    switch (raw) {
        case QXAK_PERMISSION_GRANTED: return PermissionStatus::Granted;
        case QXAK_PERMISSION_DENIED: return PermissionStatus::Denied;
        case QXAK_PERMISSION_NOT_DETERMINED: return PermissionStatus::NotDetermined;
        default: return PermissionStatus::Unknown;
    }
}

// A kit tri-state byte: 1 yes, 0 no, anything else unknown.
std::optional<bool> tristate(std::uint8_t raw) {
    if (raw == 1) return true;
    if (raw == 0) return false;
    return std::nullopt;
}

// Keeps a missing text apart from an empty one: null gives nullopt, while "" gives an empty
// string. kit_text alone would turn both into "".
std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return kit_text(text);
}

// The kit's meeting-application records in its order.
std::vector<audio::MeetingApp> convert_apps(const qxak_meeting_app* list, std::uint32_t count) {
    std::vector<audio::MeetingApp> apps;
    // A null list gives an empty result whatever the count says, so the loop below never indexes
    // it.
    if (list == nullptr) return apps;
    apps.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const qxak_meeting_app& record = list[i];
        // A pid of 0 or below becomes absent, and a flag is true for any nonzero byte, so 2 also
        // counts as in a call. The call start stays empty here because meeting_apps fills it in
        // from its own map.
        apps.push_back(audio::MeetingApp{
            .bundle_id = kit_text(record.bundle_id),
            .name = kit_text(record.name),
            .pid = record.pid > 0 ? std::optional<std::int32_t>(record.pid) : std::nullopt,
            .in_call = record.in_call != 0,
            .call_started_at_unix_ms = std::nullopt,
            .is_browser = record.is_browser != 0,
            .producing_audio = record.producing_audio != 0,
        });
    }
    return apps;
}

// The open functions take their sink or source by value, so returning through here also releases
// it.
audio::AudioBackend::StreamResult refused(AudioError error) { return std::unexpected(std::move(error)); }

}  // namespace

MacAudioBackend::MacAudioBackend(KitApi api, const Clock& clock) : api_(api), clock_(clock) {}

// The lock is needed because a listing on another thread may be changing the map while it is
// formatted.
std::string MacAudioBackend::debug() const {
    std::lock_guard lock(call_started_mutex_);
    return fmt::format("MacAudioBackend {{ call_started: {} }}", call_started_);
}

std::expected<std::vector<audio::MeetingApp>, AudioError> MacAudioBackend::meeting_apps() {
    qxak_meeting_app* list = nullptr;
    std::uint32_t count = 0;
    // A failed listing returns before the map is touched, so one failure in the middle of a call
    // does not restart its time.
    if (const std::int32_t status = api_.meeting_apps_list(&list, &count); status != QXAK_OK) {
        return std::unexpected(kit_error(api_, status, std::nullopt));
    }
    // The copy has to come before the free, since the records' texts are read through the kit's
    // list.
    std::vector<audio::MeetingApp> apps = convert_apps(list, count);
    api_.meeting_apps_free(list, count);

    // In a call first; among equals, producing audio first; otherwise the kit's order.
    std::stable_sort(apps.begin(), apps.end(), [](const audio::MeetingApp& a, const audio::MeetingApp& b) {
        if (a.in_call != b.in_call) return a.in_call;
        return a.producing_audio && !b.producing_audio;
    });

    // The map holds unsigned times, so a clock set before 1970 gives 0 instead of wrapping to a
    // huge value.
    const std::int64_t wall = clock_.unix_ms();
    const std::uint64_t now = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
    // These views point into the strings of apps. They are used by the erase below and must not be
    // read after the last loop starts moving the records out.
    std::set<std::string_view> in_call;
    for (const audio::MeetingApp& app : apps) {
        if (app.in_call) in_call.insert(app.bundle_id);
    }

    std::vector<audio::MeetingApp> result;
    result.reserve(apps.size());
    std::lock_guard lock(call_started_mutex_);
    // A call ends for this map at the first listing that does not show it.
    std::erase_if(call_started_, [&](const auto& entry) { return !in_call.contains(entry.first); });
    for (audio::MeetingApp& app : apps) {
        // An idle browser says nothing about a meeting and is left out; any other application
        // stays in the list even when idle.
        if (app.is_browser && !app.in_call && !app.producing_audio) continue;
        // try_emplace leaves an existing entry alone: a call first listed at 1000 and listed again
        // at 3000 reports 1000 both times. Records with the same bundle id share one time. This
        // must run before the record is moved.
        if (app.in_call) app.call_started_at_unix_ms = call_started_.try_emplace(app.bundle_id, now).first->second;
        result.push_back(std::move(app));
    }
    return result;
}

audio::PermissionPair MacAudioBackend::permissions() {
    return {permission_from_kit(api_.microphone_permission()), permission_from_kit(api_.system_audio_permission())};
}

std::expected<PermissionStatus, AudioError> MacAudioBackend::request_permission(audio::PermissionKind kind) {
    // A refusal by the user is a status, not an error, so this returns a value in every case.
    const std::int32_t raw = kind == audio::PermissionKind::Microphone ? api_.microphone_request()
                                                                       : api_.system_audio_request();
    return permission_from_kit(raw);
}

audio::DeviceSnapshot MacAudioBackend::devices() {
    // The headphone field starts as unknown, so if the kit leaves it alone it does not read as a
    // plain "no".
    qxak_devices record{.default_input_name = nullptr,
                        .default_output_name = nullptr,
                        .output_is_headphones = QXAK_TRISTATE_UNKNOWN,
                        .virtual_mic_installed = 0,
                        .virtual_mic_in_use = 0,
                        .reserved = {}};
    // The UID constants are literals, so their views end in a NUL byte.
    if (const std::int32_t status = api_.devices_get(kVirtualMicUid.data(), &record); status != QXAK_OK) {
        log::warn(kLogTarget, "querying audio devices failed", {{"code", status}});
        // The record is freed on failure too, so a name stored before the failure does not leak.
        api_.devices_free(&record);
        return {};
    }
    // The microphone device alone is not enough: without the feed device nothing could be played
    // into it. The second question is asked when the first answer is yes.
    const bool installed =
        record.virtual_mic_installed != 0 && api_.device_exists(audio::kVirtualMicFeedUid.data()) != 0;
    audio::DeviceSnapshot snapshot{
        .default_input_name = optional_text(record.default_input_name),
        .default_output_name = optional_text(record.default_output_name),
        .output_is_headphones = tristate(record.output_is_headphones),
        .virtual_mic_installed = installed,
        .virtual_mic_in_use = installed && record.virtual_mic_in_use != 0,
        .virtual_mic_feed_in_use = false,
    };
    api_.devices_free(&record);
    return snapshot;
}

audio::AccessibilityPrefs MacAudioBackend::accessibility_prefs() {
    qxak_accessibility record{};
    // A failure gives the default preferences without a log line, unlike devices().
    if (api_.accessibility_prefs(&record) != QXAK_OK) return {};
    return {.reduce_transparency = record.reduce_transparency != 0,
            .increase_contrast = record.increase_contrast != 0,
            .reduce_motion = record.reduce_motion != 0};
}

std::expected<std::vector<audio::OutputDevice>, AudioError> MacAudioBackend::output_devices() {
    qxak_output_device* list = nullptr;
    std::uint32_t count = 0;
    if (const std::int32_t status = api_.output_devices_list(&list, &count); status != QXAK_OK) {
        return std::unexpected(kit_error(api_, status, std::nullopt));
    }
    std::vector<audio::OutputDevice> devices;
    for (std::uint32_t i = 0; list != nullptr && i < count; ++i) {
        const qxak_output_device& record = list[i];
        // set_preferred_output chooses a device by UID, so a record without one could not be
        // selected.
        if (record.uid == nullptr) continue;
        devices.push_back(audio::OutputDevice{.uid = kit_text(record.uid),
                                              .name = kit_text(record.name),
                                              .is_headphones = tristate(record.is_headphones),
                                              .is_system_default = record.is_system_default != 0});
    }
    api_.output_devices_free(list, count);
    return devices;
}

void MacAudioBackend::set_preferred_output(std::optional<std::string> uid) {
    // A UID with a NUL byte cannot cross as a C string; it clears the choice instead.
    const bool usable = uid && uid->find('\0') == std::string::npos;
    // Null clears the choice. The pointer refers to the parameter's own string, which lives until
    // this call has returned.
    if (const std::int32_t status = api_.output_set_preferred(usable ? uid->c_str() : nullptr); status != QXAK_OK) {
        log::warn(kLogTarget, "setting the playback output failed", {{"code", status}});
    }
}

MacAudioBackend::StreamResult MacAudioBackend::open_meeting_capture(const audio::MeetingTarget& target,
                                                                 std::unique_ptr<audio::CaptureSink> sink) {
    // The sink stays where it is on the heap; the kit gets its address as the context.
    void* context = sink.get();
    // Starting from null lets the check below catch a kit that reports success without giving a
    // handle.
    qxak_tap* tap = nullptr;
    std::string named;
    std::int32_t status = QXAK_OK;
    if (const auto* pid = std::get_if<audio::MeetingTarget::Pid>(&target.value)) {
        named = fmt::format("pid {}", pid->pid);
        // A negative pid is refused without a kit call, while 0 is passed on and left to the kit
        // to judge.
        if (pid->pid < 0) return refused(AudioError::MeetingAppNotFound{std::move(named)});
        status = api_.tap_create_for_pid(pid->pid, &capture_trampoline, context, &tap);
    } else {
        named = std::get<audio::MeetingTarget::BundleId>(target.value).id;
        // As a C string the id would end at the NUL, so "us.zoom" followed by NUL and "x" would
        // match a different application, "us.zoom".
        if (named.find('\0') != std::string::npos) {
            return refused(AudioError::DeviceUnavailable{fmt::format("{} contains a NUL byte", "bundle id")});
        }
        status = api_.tap_create_for_bundle(named.c_str(), &capture_trampoline, context, &tap);
    }
    // Passing the name as context has two effects in kit_error: a permission refusal is reported
    // for system audio, and a missing application is reported under the requested target.
    if (status != QXAK_OK || tap == nullptr) return refused(kit_error(api_, status, named));
    return std::make_unique<MacStream>(api_, tap, std::move(sink), nullptr);
}

MacAudioBackend::StreamResult MacAudioBackend::open_voice_io(std::unique_ptr<audio::CaptureSink> microphone,
                                                          std::unique_ptr<audio::RenderSource> listening) {
    // Both flags are taken while the pointers are still owned here; they decide the configuration
    // and which callbacks the kit receives.
    const bool capture = microphone != nullptr;
    const bool playback = listening != nullptr;
    // Voice processing goes with the microphone, so playback alone is configured as 0, 0, 1.
    const qxak_voice_io_config config{.voice_processing = static_cast<std::uint8_t>(capture),
                                      .capture_mic = static_cast<std::uint8_t>(capture),
                                      .playback = static_cast<std::uint8_t>(playback),
                                      .reserved = {}};
    qxak_voice_io* io = nullptr;
    // An absent end is passed as a null function with a null context. If both are absent the kit
    // is still asked, and its refusal is returned.
    const std::int32_t status = api_.voice_io_create(&config, capture ? &capture_trampoline : nullptr,
                                                     microphone.get(), playback ? &render_trampoline : nullptr,
                                                     listening.get(), &io);
    // With no context, a permission refusal is reported for the microphone.
    if (status != QXAK_OK || io == nullptr) return refused(kit_error(api_, status, std::nullopt));
    return std::make_unique<MacStream>(api_, io, std::move(microphone), std::move(listening));
}

MacAudioBackend::StreamResult MacAudioBackend::open_virtual_mic_feed(std::unique_ptr<audio::RenderSource> source) {
    qxak_device_io* io = nullptr;
    const std::int32_t status =
        api_.virtual_mic_feed_create(audio::kVirtualMicFeedUid.data(), &render_trampoline, source.get(), &io);
    if (status != QXAK_OK || io == nullptr) return refused(kit_error(api_, status, std::nullopt));
    return std::make_unique<MacStream>(api_, io, nullptr, std::move(source));
}

std::expected<std::shared_ptr<audio::AudioBackend>, AudioError> make_kit_backend(KitApi api, const Clock& clock) {
    const std::int32_t version = api.abi_version();
    // The match must be exact, so a newer kit is refused just like an older one.
    if (version != kKitAbiVersion) {
        return std::unexpected(
            AudioError::Platform{-10, fmt::format("QXAudioKit ABI {}, expected {}", version, kKitAbiVersion)});
    }
    // The interface version alone decides: no kit call is made, so a call that happens to
    // fail at start-up cannot keep the process on the fake backend.
    return std::make_shared<MacAudioBackend>(api, clock);
}

}  // namespace qx::platform_macos
