/*
 * Builds a `KitApi` table whose functions answer from one global script and write what they were
 * called with back into it. A test resets the script, sets the answers, passes the table from
 * `api()` to the code under test, then reads the counters and recorded arguments. The functions
 * look the script up on each call, so answers changed after `api()` has returned still take
 * effect. Lists and strings are handed out as heap copies, while handles are fake non-null
 * pointers that nothing here dereferences.
 */
#pragma once

// A kit whose answers a test writes: the records, statuses and texts a healthy platform
// never produces. One script at a time (the kit's functions are plain C functions, so
// the script is a global); each test starts from `ScriptedKit::reset()`.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qx/platform_macos/kit_api.hpp"

namespace qx::platform_macos::test {

struct ScriptedKit {
    // Answers.
    std::int32_t status = 0;                        // of every call that returns a status
    // An empty string is still an answer: the caller then gets a non-null, empty text.
    std::optional<std::string> last_error;          // the per-thread text; none: NULL
    // The records' string pointers stay the test's own and must remain valid for as long as the
    // list may be asked for.
    std::vector<qxak_meeting_app> apps;             // copied out by meeting_apps_list (strings too)
    std::vector<qxak_output_device> outputs;        // copied out by output_devices_list
    qxak_devices devices{};                         // copied out by devices_get (strings too)
    std::int32_t feed_exists = 1;
    std::int32_t microphone = 0;
    std::int32_t system_audio = 0;
    qxak_accessibility accessibility{};
    bool give_handle = true;                        // creates answer a handle
    // These calls ignore `status`, and taps, voice I/O and device I/O draw from the same sequence.
    std::vector<std::int32_t> stop_statuses;        // one per stop call, then 0
    std::int32_t running = 1;
    std::function<void()> on_destroy;               // called inside the destroy functions

    // What happened.
    int string_frees = 0;
    int destroys = 0;
    int stops = 0;
    std::optional<std::string> preferred;           // the last UID handed to output_set_preferred
    // Tells a call with NULL from no call at all, since `preferred` is empty in both cases.
    bool preferred_null = false;
    // The caller's pointer itself, not a copy: compare it with null freely, but read the text only
    // while the caller's string is alive.
    const char* devices_uid = nullptr;
    qxak_voice_io_config voice_config{};
    bool voice_capture_fn = false;
    bool voice_render_fn = false;

    static ScriptedKit& get() {
        static ScriptedKit kit;
        return kit;
    }
    // Assigns a fresh script over the same object, so references from `get()` stay valid while
    // answers and counters return to their defaults.
    static ScriptedKit& reset() { return get() = ScriptedKit{}; }

    // Keeps null as null, because `strdup` must not be given a null pointer.
    static char* dup(const char* text) { return text == nullptr ? nullptr : strdup(text); }

    static KitApi api() {
        // Starts from the real table, so an entry not replaced below still calls the real kit.
        KitApi api = KitApi::real();
        api.abi_version = [] { return 1; };
        api.last_error_message = [] { return get().last_error ? strdup(get().last_error->c_str()) : nullptr; };
        api.string_free = [](char* text) {
            ++get().string_frees;
            std::free(text);
        };
        api.meeting_apps_list = [](qxak_meeting_app** out, std::uint32_t* count) {
            auto& k = get();
            // A failing call leaves `*out` and `*count` untouched.
            if (k.status != 0) return k.status;
            *count = static_cast<std::uint32_t>(k.apps.size());
            *out = k.apps.empty() ? nullptr : static_cast<qxak_meeting_app*>(std::calloc(k.apps.size(), sizeof(qxak_meeting_app)));
            // The struct copy brings over the script's own string pointers, so each is replaced by
            // a heap copy that can be freed without touching the script.
            for (std::size_t i = 0; i < k.apps.size(); ++i) {
                (*out)[i] = k.apps[i];
                (*out)[i].bundle_id = dup(k.apps[i].bundle_id);
                (*out)[i].name = dup(k.apps[i].name);
            }
            return 0;
        };
        api.output_devices_list = [](qxak_output_device** out, std::uint32_t* count) {
            auto& k = get();
            if (k.status != 0) return k.status;
            *count = static_cast<std::uint32_t>(k.outputs.size());
            *out = k.outputs.empty() ? nullptr
                                     : static_cast<qxak_output_device*>(std::calloc(k.outputs.size(), sizeof(qxak_output_device)));
            for (std::size_t i = 0; i < k.outputs.size(); ++i) {
                (*out)[i] = k.outputs[i];
                (*out)[i].uid = dup(k.outputs[i].uid);
                (*out)[i].name = dup(k.outputs[i].name);
            }
            return 0;
        };
        api.devices_get = [](const char* uid, qxak_devices* out) {
            auto& k = get();
            // Recorded before the status check, so a failing call also shows which UID was asked
            // for.
            k.devices_uid = uid;
            if (k.status != 0) return k.status;
            *out = k.devices;
            out->default_input_name = dup(k.devices.default_input_name);
            out->default_output_name = dup(k.devices.default_output_name);
            return 0;
        };
        api.device_exists = [](const char*) { return get().feed_exists; };
        api.output_set_preferred = [](const char* uid) {
            auto& k = get();
            k.preferred_null = uid == nullptr;
            k.preferred = uid == nullptr ? std::nullopt : std::optional<std::string>(uid);
            return k.status;
        };
        api.microphone_permission = [] { return get().microphone; };
        // Asking gives the same answer as looking: a request doesn't change the scripted
        // permission.
        api.microphone_request = [] { return get().microphone; };
        api.system_audio_permission = [] { return get().system_audio; };
        api.system_audio_request = [] { return get().system_audio; };
        api.accessibility_prefs = [](qxak_accessibility* out) {
            *out = get().accessibility;
            return get().status;
        };
        // The handle and the status are independent, so a test can script success with a null
        // handle or failure with a non-null one. The callback is dropped, so no audio is ever
        // delivered through it.
        api.tap_create_for_bundle = [](const char*, qxak_capture_fn, void*, qxak_tap** out) {
            *out = get().give_handle ? reinterpret_cast<qxak_tap*>(0x10) : nullptr;
            return get().status;
        };
        api.tap_create_for_pid = [](std::int32_t, qxak_capture_fn, void*, qxak_tap** out) {
            *out = get().give_handle ? reinterpret_cast<qxak_tap*>(0x10) : nullptr;
            return get().status;
        };
        api.voice_io_create = [](const qxak_voice_io_config* config, qxak_capture_fn capture, void*,
                                 qxak_render_fn render, void*, qxak_voice_io** out) {
            auto& k = get();
            k.voice_config = *config;
            k.voice_capture_fn = capture != nullptr;
            k.voice_render_fn = render != nullptr;
            *out = k.give_handle ? reinterpret_cast<qxak_voice_io*>(0x20) : nullptr;
            return k.status;
        };
        api.virtual_mic_feed_create = [](const char*, qxak_render_fn, void*, qxak_device_io** out) {
            *out = get().give_handle ? reinterpret_cast<qxak_device_io*>(0x30) : nullptr;
            return get().status;
        };
        // The handle is ignored, so one `running` value answers for all three kinds of object.
        api.tap_is_running = [](qxak_tap*) { return get().running; };
        api.voice_io_is_running = [](qxak_voice_io*) { return get().running; };
        api.device_io_is_running = [](qxak_device_io*) { return get().running; };
        api.tap_stop = [](qxak_tap*) { return next_stop(); };
        api.voice_io_stop = [](qxak_voice_io*) { return next_stop(); };
        api.device_io_stop = [](qxak_device_io*) { return next_stop(); };
        api.tap_destroy = [](qxak_tap*) { destroyed(); };
        api.voice_io_destroy = [](qxak_voice_io*) { destroyed(); };
        api.device_io_destroy = [](qxak_device_io*) { destroyed(); };
        return api;
    }

private:
    static std::int32_t next_stop() {
        auto& k = get();
        // The old count is the index: with `stop_statuses` {5, 7}, the first call returns 5, the
        // second 7, and the third has index 2, past the end, and returns 0.
        const std::size_t i = static_cast<std::size_t>(k.stops++);
        return i < k.stop_statuses.size() ? k.stop_statuses[i] : 0;
    }
    static void destroyed() {
        ++get().destroys;
        // Runs after the count has gone up, so the callback sees its own destroy included. It must
        // not call `reset()`, which would replace the function while it is running. The check is
        // needed because calling an empty `std::function` throws.
        if (get().on_destroy) get().on_destroy();
    }
};

}  // namespace qx::platform_macos::test
