/*
 * Answers the device commands and builds the device status reply. The list of meeting apps comes
 * straight from the engine, while calls to the audio backend run on the blocking pool and come
 * back through an expected inside an expected, one layer for the task and one for the query. The
 * status command first gathers a DeviceFacts from the backend, the permissions, the session state
 * and either the alerts or the detected apps. It then hands that to device_status, which works on
 * those facts alone, and the to_json overloads give the result its JSON shape.
 */
#include "qx/desktop/commands/device_commands.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/audio_error.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/rt/spawn_blocking.hpp"

namespace qx::desktop {

namespace {

using OJson = nlohmann::ordered_json;
using boost::asio::awaitable;
using engine::SessionStatus;

// Unknown leaves the switch to share the final return with any value outside the enumerators. With
// no default label, a compiler can still warn when a new enumerator has no word.
std::string_view device_state_word(DeviceState state) {
    switch (state) {
        case DeviceState::Ok: return "ok";
        case DeviceState::Warning: return "warning";
        case DeviceState::Error: return "error";
        case DeviceState::Unknown: break;
    }
    return "unknown";
}

DeviceEntry entry(DeviceState state, std::optional<std::string> name, std::optional<std::string> detail) {
    return {state, std::move(name), std::move(detail)};
}

// Permission is looked at before presence, so a denied microphone reports permissionDenied even
// when there is no default input either. Only Denied counts here: any other permission status goes
// on to the name check.
DeviceEntry microphone_entry(const DeviceFacts& f) {
    if (f.microphone == audio::PermissionStatus::Denied) {
        return entry(DeviceState::Error, std::nullopt, "microphone.permissionDenied");
    }
    if (!f.devices.default_input_name) return entry(DeviceState::Error, std::nullopt, "microphone.missing");
    return entry(DeviceState::Ok, f.devices.default_input_name, std::nullopt);
}

// The headphones flag has three cases: empty gives Ok with no detail, true gives Ok with
// "output.headphones", and false gives a warning about echo from speakers.
DeviceEntry output_entry(const DeviceFacts& f) {
    const auto& name = f.devices.default_output_name;
    // This asks whether the flag has a value, not whether it is true; the dereference on the next
    // line relies on it.
    if (!f.devices.output_is_headphones) return entry(DeviceState::Ok, name, std::nullopt);
    if (*f.devices.output_is_headphones) return entry(DeviceState::Ok, name, "output.headphones");
    return entry(DeviceState::Warning, name, "output.speakersEchoRisk");
}

// The branch here must match the one in get_device_status, which fills system_audio_alert only for
// a Live or Paused session and detected_apps only otherwise. For example, a Paused session with
// the alert set gives a warning with "meetingAudio.silent" under the meeting's name.
DeviceEntry meeting_audio_entry(const DeviceFacts& f) {
    if (f.session == SessionStatus::Live || f.session == SessionStatus::Paused) {
        if (f.system_audio_alert) return entry(DeviceState::Warning, f.meeting_name, "meetingAudio.silent");
        return entry(DeviceState::Ok, f.meeting_name, "meetingAudio.receiving");
    }
    // The first app in a call wins, in the order of detection. With or without one the detail is
    // "meetingAudio.idle"; only the state and the name tell the two cases apart.
    const auto in_call = std::find_if(f.detected_apps.begin(), f.detected_apps.end(),
                                      [](const audio::MeetingApp& app) { return app.in_call; });
    if (in_call != f.detected_apps.end()) return entry(DeviceState::Ok, in_call->name, "meetingAudio.idle");
    return entry(DeviceState::Unknown, std::nullopt, "meetingAudio.idle");
}

// Installation is checked first, so the in-use flag counts only for an installed device. When it
// is installed but not in use, the name is the meeting's, or null when the state held no meeting.
DeviceEntry virtual_mic_entry(const DeviceFacts& f) {
    if (!f.devices.virtual_mic_installed) return entry(DeviceState::Error, std::nullopt, "virtualMic.notInstalled");
    if (f.devices.virtual_mic_in_use) return entry(DeviceState::Ok, kVirtualMicName, "virtualMic.inUse");
    return entry(DeviceState::Warning, f.meeting_name, "virtualMic.notSelected");
}

// Both the kind and the permission must match: a PermissionMissing alert about another permission
// does not mean that the meeting audio is silent.
bool is_system_audio_alert(const engine::Alert& alert) {
    const auto* missing = std::get_if<engine::AlertKind::PermissionMissing>(&alert.kind.value);
    return missing != nullptr && missing->permission == audio::PermissionKind::SystemAudio;
}

// The reply of a platform query that ran on the blocking pool: its value as JSON, the
// converted audio error, or "internal" with the runtime's text when the task failed.
template <class T>
CommandResult platform_reply(std::expected<std::expected<T, audio::AudioError>, AppError> ran) {
    // The outer result is checked first because the inner one exists only when the task ran to its
    // end.
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!*ran) return std::unexpected(from_audio(std::move(ran->error())));
    return OJson(std::move(**ran));
}

// The engine's audio backend; a missing one fails the blocking task that needs it.
audio::AudioBackend& backend_of(const std::shared_ptr<audio::AudioBackend>& backend) {
    if (!backend) throw std::runtime_error("no audio backend");
    return *backend;
}

// The engine's call is awaited directly, and its error is passed on without from_audio, which only
// the backend queries below need.
awaitable<CommandResult> list_meeting_apps(const CommandCall& c) {
    auto listed = co_await c.engine().list_meeting_apps();
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return OJson(std::move(*listed));
}

awaitable<CommandResult> list_output_devices(const CommandCall& c) {
    // The lambda holds its own shared pointer, so the backend stays alive until the query has
    // finished. The null check is inside the lambda too, so its exception is raised within the
    // task and not in this coroutine.
    auto query = [backend = c.engine().audio_backend()] { return backend_of(backend).output_devices(); };
    co_return platform_reply(co_await rt::spawn_blocking(std::move(query)));
}

awaitable<CommandResult> request_permission(const CommandCall& c) {
    // Read out before the task starts and captured by value, so the blocking thread never reaches
    // into the call object.
    const auto kind = c.arg<audio::PermissionKind>("kind");
    auto ask = [backend = c.engine().audio_backend(), kind] { return backend_of(backend).request_permission(kind); };
    co_return platform_reply(co_await rt::spawn_blocking(std::move(ask)));
}

awaitable<CommandResult> get_device_status(const CommandCall& c) {
    CommandEngine& engine = c.engine();
    DeviceFacts facts;

    // The device snapshot; a query that cannot run leaves the empty one.
    auto query = [backend = engine.audio_backend()] { return backend_of(backend).devices(); };
    auto ran = co_await rt::spawn_blocking(std::move(query));
    // A failure here does not fail the command. With the empty snapshot, a microphone whose
    // permission is not denied is reported as "microphone.missing".
    if (ran) facts.devices = std::move(*ran);

    // The microphone permission, then the session's status and meeting.
    facts.microphone = engine.permissions().microphone;
    // One copy of the state supplies both the status and the meeting, so the two agree with each
    // other. Being a copy, it can also have the meeting's name moved out without touching the
    // engine.
    engine::SessionState state = engine.state();
    facts.session = state.status;
    if (state.meeting) facts.meeting_name = std::move(state.meeting->name);

    // While a session runs, whether its meeting audio is known to be silent; otherwise
    // which detected application is in a call.
    if (facts.session == SessionStatus::Live || facts.session == SessionStatus::Paused) {
        // Held in a local so that begin and end below come from the same list.
        const auto alerts = engine.active_alerts();
        facts.system_audio_alert = std::any_of(alerts.begin(), alerts.end(), is_system_audio_alert);
    } else {
        facts.detected_apps = engine.meeting_apps();
    }
    co_return OJson(device_status(facts));
}

}  // namespace

// The JSON library finds this overload through the argument's namespace, so it must stay in
// qx::desktop and outside the unnamed namespace. A missing name or detail is written as null,
// which keeps all three keys in every entry.
void to_json(OJson& j, const DeviceEntry& e) {
    j = OJson::object();
    j["state"] = device_state_word(e.state);
    j["name"] = e.name ? OJson(*e.name) : OJson();
    j["detail"] = e.detail ? OJson(*e.detail) : OJson();
}

// Each assignment converts its entry through the overload above, and the ordered JSON type keeps
// the keys in the order written here.
void to_json(OJson& j, const DeviceStatus& s) {
    j = OJson::object();
    j["microphone"] = s.microphone;
    j["output"] = s.output;
    j["meetingAudio"] = s.meeting_audio;
    j["virtualMic"] = s.virtual_mic;
}

// The initialisers follow the order of the fields in DeviceStatus. All four have the same type, so
// two swapped entries would still compile and put one device's state under another's key.
DeviceStatus device_status(const DeviceFacts& facts) {
    return {microphone_entry(facts), output_entry(facts), meeting_audio_entry(facts), virtual_mic_entry(facts)};
}

void install_device_commands(CommandDispatcher& d) {
    d.set_body("list_meeting_apps", TaskBody(list_meeting_apps));
    d.set_body("get_device_status", TaskBody(get_device_status));
    d.set_body("list_output_devices", TaskBody(list_output_devices));
    d.set_body("request_permission", TaskBody(request_permission));
}

}  // namespace qx::desktop
