#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "qx/app_error.hpp"
#include "qx/audio/permission.hpp"

namespace qx::audio {

// The error of every fallible audio-backend operation. One of seven variants, each
// with a fixed message text (`message()`); the outer layers turn it into an
// `AppError` with `qx::from_audio`.
//
//   AudioError e{AudioError::Platform{-50, "bad param"}};
//   e.message();          // "platform error -50: bad param"
//   qx::from_audio(e);    // {"internal", "platform error -50: bad param"}
class AudioError {
public:
    // "permission denied: Microphone" / "permission denied: SystemAudio".
    struct PermissionDenied {
        PermissionKind kind;
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    // "meeting app not found or not producing audio: {what}".
    struct MeetingAppNotFound {
        std::string what;
        friend bool operator==(const MeetingAppNotFound&, const MeetingAppNotFound&) = default;
    };
    // "audio device unavailable: {what}".
    struct DeviceUnavailable {
        std::string what;
        friend bool operator==(const DeviceUnavailable&, const DeviceUnavailable&) = default;
    };
    // "virtual microphone driver is not installed".
    struct DriverNotInstalled {
        friend bool operator==(const DriverNotInstalled&, const DriverNotInstalled&) = default;
    };
    // "unsupported OS version: {version}".
    struct UnsupportedOs {
        std::string version;
        friend bool operator==(const UnsupportedOs&, const UnsupportedOs&) = default;
    };
    // "resampler error: {what}".
    struct Resampler {
        std::string what;
        friend bool operator==(const Resampler&, const Resampler&) = default;
    };
    // "platform error {code}: {message}".
    struct Platform {
        std::int32_t code;
        std::string message;
        friend bool operator==(const Platform&, const Platform&) = default;
    };

    using Variant = std::variant<PermissionDenied, MeetingAppNotFound, DeviceUnavailable, DriverNotInstalled,
                                 UnsupportedOs, Resampler, Platform>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    AudioError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

    // The variant held.
    [[nodiscard]] const Variant& value() const noexcept { return value_; }

    // Whether the error is the variant V.
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }

    // The error's text form (table of messages above).
    [[nodiscard]] std::string message() const;

    // The `AppError` code of the variant: "audio.permission_denied", "session.no_meeting",
    // "audio.device_unavailable", "audio.driver_missing", "audio.unsupported_os" or
    // "internal" (Resampler, Platform).
    [[nodiscard]] std::string_view code() const noexcept;

    friend bool operator==(const AudioError&, const AudioError&) = default;

private:
    Variant value_;
};

}  // namespace qx::audio

namespace qx {

// The application error of an audio failure: the code of its variant and its text
// form as the message. Consumes the error.
[[nodiscard]] AppError from_audio(audio::AudioError error);

}  // namespace qx

// Formats as the error's text form.
template <>
struct fmt::formatter<qx::audio::AudioError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::audio::AudioError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
