#include "qx/platform_macos/kit_error.hpp"

#include <fmt/core.h>

#include "qx/unicode.hpp"

namespace qx::platform_macos {
namespace {

// The calling thread's last-error text of the kit, handed back to the kit once copied.
std::string take_last_error(const KitApi& api, std::int32_t status) {
    char* raw = api.last_error_message();
    if (raw == nullptr) return fmt::format("QXAudioKit error {}", status);
    std::string text = kit_text(raw);
    api.string_free(raw);
    return text;
}

}  // namespace

std::string kit_text(const char* text) {
    return text == nullptr ? std::string() : unicode::to_well_formed(text);
}

audio::AudioError kit_error(const KitApi& api, std::int32_t status, std::optional<std::string_view> context) {
    using audio::AudioError;
    // Read first, whatever the status: the text belongs to this failure and is freed here.
    std::string message = take_last_error(api, status);
    switch (status) {
        case QXAK_E_FEED_DEVICE: return AudioError::DriverNotInstalled{};
        case QXAK_E_DEVICE: return AudioError::DeviceUnavailable{std::move(message)};
        case QXAK_E_PERMISSION:
            return AudioError::PermissionDenied{context ? audio::PermissionKind::SystemAudio
                                                        : audio::PermissionKind::Microphone};
        case QXAK_E_NO_PROCESS:
            return AudioError::MeetingAppNotFound{context ? std::string(*context) : std::move(message)};
        case QXAK_E_UNSUPPORTED_OS: return AudioError::UnsupportedOs{std::move(message)};
        default: return AudioError::Platform{status, std::move(message)};
    }
}

}  // namespace qx::platform_macos
