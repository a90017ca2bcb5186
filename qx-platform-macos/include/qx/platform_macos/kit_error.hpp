#pragma once

// How a failed kit call becomes the engine's AudioError. The kit keeps the failure's
// text per thread, so `kit_error` must run on the thread that made the failing call,
// right after it.
//
//     if (const int32_t status = api.tap_create_for_pid(pid, ...); status != QXAK_OK || tap == nullptr)
//         return std::unexpected(kit_error(api, status, "pid 42"));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/audio/audio_error.hpp"
#include "qx/platform_macos/kit_api.hpp"

namespace qx::platform_macos {

// The AudioError of a kit call that answered `status` (0 when a create gave no handle).
// `context` names the capture target (a bundle identifier or "pid N") and is given only
// for the meeting capture:
//   -6 DriverNotInstalled; -5 DeviceUnavailable(text); -4 PermissionDenied (SystemAudio
//   with a context, Microphone without); -3 MeetingAppNotFound(context, else text);
//   -2 UnsupportedOs(text); anything else Platform{status, text}.
// The text is the kit's last-error message (taken and freed), or "QXAudioKit error N"
// when the kit has none.
[[nodiscard]] audio::AudioError kit_error(const KitApi& api, std::int32_t status,
                                          std::optional<std::string_view> context);

// A C string from the kit as text: NULL gives the empty text, ill-formed UTF-8 is
// replaced by U+FFFD.
[[nodiscard]] std::string kit_text(const char* text);

}  // namespace qx::platform_macos
