#pragma once

// The audio kit's C functions the backend calls, gathered in one table so that the
// backend can also run over a scripted kit in tests (answers a healthy platform never
// gives: a NULL name, a pid of 0, a permission state of 7). Production code uses
// `KitApi::real()`, the kit's own functions.
//
//     MacAudioBackend backend;                      // over the real kit
//     KitApi scripted = KitApi::real();
//     scripted.microphone_permission = [] { return 7; };
//     MacAudioBackend odd(scripted);                // the same backend over a changed kit

#include "qxak/qxak.h"

namespace qx::platform_macos {

struct KitApi {
    decltype(&qxak_abi_version) abi_version;
    decltype(&qxak_last_error_message) last_error_message;
    decltype(&qxak_string_free) string_free;

    decltype(&qxak_meeting_apps_list) meeting_apps_list;
    decltype(&qxak_meeting_apps_free) meeting_apps_free;
    decltype(&qxak_output_devices_list) output_devices_list;
    decltype(&qxak_output_devices_free) output_devices_free;
    decltype(&qxak_devices_get) devices_get;
    decltype(&qxak_devices_free) devices_free;
    decltype(&qxak_device_exists) device_exists;
    decltype(&qxak_output_set_preferred) output_set_preferred;

    decltype(&qxak_microphone_permission) microphone_permission;
    decltype(&qxak_microphone_request) microphone_request;
    decltype(&qxak_system_audio_permission) system_audio_permission;
    decltype(&qxak_system_audio_request) system_audio_request;
    decltype(&qxak_accessibility_prefs) accessibility_prefs;

    decltype(&qxak_tap_create_for_bundle) tap_create_for_bundle;
    decltype(&qxak_tap_create_for_pid) tap_create_for_pid;
    decltype(&qxak_tap_is_running) tap_is_running;
    decltype(&qxak_tap_stop) tap_stop;
    decltype(&qxak_tap_destroy) tap_destroy;

    decltype(&qxak_voice_io_create) voice_io_create;
    decltype(&qxak_voice_io_is_running) voice_io_is_running;
    decltype(&qxak_voice_io_stop) voice_io_stop;
    decltype(&qxak_voice_io_destroy) voice_io_destroy;

    decltype(&qxak_virtual_mic_feed_create) virtual_mic_feed_create;
    decltype(&qxak_device_io_is_running) device_io_is_running;
    decltype(&qxak_device_io_stop) device_io_stop;
    decltype(&qxak_device_io_destroy) device_io_destroy;

    // The kit's own functions.
    [[nodiscard]] static KitApi real() noexcept;
};

}  // namespace qx::platform_macos
