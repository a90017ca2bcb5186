#pragma once

// The application's choice of the platform audio layer for the engine: the fake backend
// when QX_FAKE_AUDIO is exactly "1", else the backend over the audio kit when the kit
// speaks the interface version this application was written for, else (logged as an
// error) the fake backend. The choice never fails.
//
// What it depends on is handed in, so that every case can be tested: the environment
// value, the kit's reported version (none when the kit is not part of this build) and
// the maker of the kit backend (empty while that backend is not part of this build). The
// version alone decides; on Linux the kit runs over the simulated platform, which the
// application does not bind, so runs of the application there ask for the fake backend.
//
//     auto choice = AudioBackendChoice::from_environment();
//     auto engine = engine::create_engine(std::move(parts), audio_backend_factory(choice), runtime);

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qx/audio/audio_error.hpp"
#include "qx/engine/engine_creation.hpp"

namespace qx::audio {
class AudioBackend;
}

namespace qx::desktop {

// The audio kit's interface version this application speaks.
inline constexpr std::int32_t kAudioKitAbi = 1;

struct AudioBackendChoice {
    std::optional<std::string> fake_audio;    // QX_FAKE_AUDIO; none when unset
    std::optional<std::int32_t> kit_version;  // the kit's interface version; none without the kit
    // Makes the kit backend, or says why it cannot (no platform under the kit); empty
    // without the kit backend.
    std::function<std::expected<std::shared_ptr<audio::AudioBackend>, audio::AudioError>()> make_kit_backend;

    // QX_FAKE_AUDIO from the environment, the kit's version and the maker of the backend
    // over it.
    [[nodiscard]] static AudioBackendChoice from_environment();
};

// Why the kit backend cannot be used, or none when it can: the kit's version differs
// from 1 (a missing kit counts as version 0) — Platform -10 "QXAudioKit ABI {}, expected
// 1" — or the kit backend is not part of this build.
[[nodiscard]] std::optional<audio::AudioError> kit_backend_unavailable(const AudioBackendChoice& choice);

// The backend `choice` selects; see the file comment. When the kit backend cannot be
// used, logs "macOS audio backend unavailable" at error level with the reason in `error`.
[[nodiscard]] std::shared_ptr<audio::AudioBackend> choose_audio_backend(const AudioBackendChoice& choice);

// The factory the engine's creation asks.
[[nodiscard]] engine::BackendFactory audio_backend_factory(AudioBackendChoice choice);

}  // namespace qx::desktop
