/*
 * Decides which audio backend the engine gets: the fake one on request, otherwise the kit backend
 * if its ABI version matches and it can be made. Each failure on that path is logged and ends in
 * the fake backend. The inputs are gathered into a plain value first, so the decision itself does
 * not read the environment.
 */
#include "qx/desktop/shell/audio_backend_choice.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/log.hpp"
#include "qx/platform_macos/mac_audio_backend.hpp"
#include "qxak/qxak.h"

namespace qx::desktop {

namespace {
// The engine's construction reports the choice under the engine's own target.
constexpr std::string_view kTarget = "qx_engine::engine";
constexpr std::int32_t kAbiMismatch = -10;
}  // namespace

AudioBackendChoice AudioBackendChoice::from_environment() {
    AudioBackendChoice choice;
    if (const char* value = std::getenv("QX_FAKE_AUDIO")) choice.fake_audio = value;  // NOLINT(concurrency-mt-unsafe)
    choice.kit_version = qxak_abi_version();
    choice.make_kit_backend = [] { return platform_macos::make_kit_backend(); };
    return choice;
}

std::optional<audio::AudioError> kit_backend_unavailable(const AudioBackendChoice& choice) {
    // A choice without a version is treated as version 0 and goes through the same comparison.
    const std::int32_t version = choice.kit_version.value_or(0);
    if (version != kAudioKitAbi) {
        return audio::AudioError{
            audio::AudioError::Platform{kAbiMismatch, fmt::format("QXAudioKit ABI {}, expected {}", version, kAudioKitAbi)}};
    }
    if (!choice.make_kit_backend) {
        return audio::AudioError{audio::AudioError::Platform{kAbiMismatch, "QXAudioKit backend not in this build"}};
    }
    return std::nullopt;
}

std::shared_ptr<audio::AudioBackend> choose_audio_backend(const AudioBackendChoice& choice) {
    // Only the single character 1 asks for the fake backend.
    if (choice.fake_audio == "1") return audio::FakeBackend::create();
    if (auto reason = kit_backend_unavailable(choice)) {
        log::error(kTarget, "macOS audio backend unavailable", {{"error", log::Display{reason->message()}}});
        return audio::FakeBackend::create();
    }
    auto backend = choice.make_kit_backend();
    // There are two ways to fail: an error, or a success that holds a null pointer. error() may be
    // read only in the first case, so the second needs its own text.
    if (backend && *backend) return *backend;
    const std::string why = backend ? "QXAudioKit backend could not be made" : backend.error().message();
    log::error(kTarget, "macOS audio backend unavailable", {{"error", log::Display{why}}});
    return audio::FakeBackend::create();
}

// The factory owns its copy of the choice, so it can outlive the caller, and it decides anew on
// every call.
engine::BackendFactory audio_backend_factory(AudioBackendChoice choice) {
    return [choice = std::move(choice)] { return choose_audio_backend(choice); };
}

}  // namespace qx::desktop
