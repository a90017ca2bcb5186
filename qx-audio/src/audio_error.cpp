/*
 * Turns an AudioError into the two texts the rest of the program uses: a readable message and a
 * stable code. Both are chosen by visiting the variant the error holds, so each case keeps its own
 * details until it is formatted. The conversion to AppError joins the two and drops the typed
 * case, so details such as a platform code survive only inside the message.
 */
#include "qx/audio/audio_error.hpp"

#include <fmt/format.h>

namespace qx::audio {
namespace {

// Merges the lambdas into one overload set for std::visit. There is no catch-all lambda, so an
// alternative added to the variant without a matching case here stops the build.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::string AudioError::message() const {
    return std::visit(
        Overloaded{
            [](const PermissionDenied& e) {
                return fmt::format("permission denied: {}", permission_kind_debug(e.kind));
            },
            [](const MeetingAppNotFound& e) {
                return fmt::format("meeting app not found or not producing audio: {}", e.what);
            },
            [](const DeviceUnavailable& e) { return fmt::format("audio device unavailable: {}", e.what); },
            [](const DriverNotInstalled&) { return std::string("virtual microphone driver is not installed"); },
            [](const UnsupportedOs& e) { return fmt::format("unsupported OS version: {}", e.version); },
            [](const Resampler& e) { return fmt::format("resampler error: {}", e.what); },
            [](const Platform& e) { return fmt::format("platform error {}: {}", e.code, e.message); },
        },
        value_);
}

// Each view refers to a string literal and so outlives the error. Resampler and Platform share
// "internal"; only message() tells them apart.
std::string_view AudioError::code() const noexcept {
    return std::visit(Overloaded{
                          [](const PermissionDenied&) -> std::string_view { return "audio.permission_denied"; },
                          [](const MeetingAppNotFound&) -> std::string_view { return "session.no_meeting"; },
                          [](const DeviceUnavailable&) -> std::string_view { return "audio.device_unavailable"; },
                          [](const DriverNotInstalled&) -> std::string_view { return "audio.driver_missing"; },
                          [](const UnsupportedOs&) -> std::string_view { return "audio.unsupported_os"; },
                          [](const Resampler&) -> std::string_view { return "internal"; },
                          [](const Platform&) -> std::string_view { return "internal"; },
                      },
                      value_);
}

}  // namespace qx::audio

namespace qx {

AppError from_audio(audio::AudioError error) {
    return AppError{std::string(error.code()), error.message()};
}

}  // namespace qx
