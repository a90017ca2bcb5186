#include "qx/platform_macos/kit_api.hpp"


namespace qx::platform_macos {

KitApi KitApi::real() noexcept {
    return KitApi{
        .abi_version = &qxak_abi_version,
        .last_error_message = &qxak_last_error_message,
        .string_free = &qxak_string_free,
        .meeting_apps_list = &qxak_meeting_apps_list,
        .meeting_apps_free = &qxak_meeting_apps_free,
        .output_devices_list = &qxak_output_devices_list,
        .output_devices_free = &qxak_output_devices_free,
        .devices_get = &qxak_devices_get,
        .devices_free = &qxak_devices_free,
        .device_exists = &qxak_device_exists,
        .output_set_preferred = &qxak_output_set_preferred,
        .microphone_permission = &qxak_microphone_permission,
        .microphone_request = &qxak_microphone_request,
        .system_audio_permission = &qxak_system_audio_permission,
        .system_audio_request = &qxak_system_audio_request,
        .accessibility_prefs = &qxak_accessibility_prefs,
        .tap_create_for_bundle = &qxak_tap_create_for_bundle,
        .tap_create_for_pid = &qxak_tap_create_for_pid,
        .tap_is_running = &qxak_tap_is_running,
        .tap_stop = &qxak_tap_stop,
        .tap_destroy = &qxak_tap_destroy,
        .voice_io_create = &qxak_voice_io_create,
        .voice_io_is_running = &qxak_voice_io_is_running,
        .voice_io_stop = &qxak_voice_io_stop,
        .voice_io_destroy = &qxak_voice_io_destroy,
        .virtual_mic_feed_create = &qxak_virtual_mic_feed_create,
        .device_io_is_running = &qxak_device_io_is_running,
        .device_io_stop = &qxak_device_io_stop,
        .device_io_destroy = &qxak_device_io_destroy,
    };
}

}  // namespace qx::platform_macos
