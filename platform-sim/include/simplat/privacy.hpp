#pragma once

// The system's privacy answers and preferences: the operating-system version, the
// microphone authorization with its request, the system-audio capture service (a private
// library the world may or may not have, found through World::open_library and
// World::find_symbol), and the workspace's accessibility flags.
//
// A request's completion runs on the world's global queue once the simulated user
// answers, so it arrives while the world is driven; a user who never answers never calls
// it.

#include <cstdint>

#include "simplat/sim_string.hpp"

namespace simplat {

struct OsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Microphone authorization values.
namespace mic_auth {
inline constexpr std::uint32_t kNotDetermined = 0;
inline constexpr std::uint32_t kRestricted = 1;
inline constexpr std::uint32_t kDenied = 2;
inline constexpr std::uint32_t kAuthorized = 3;
}  // namespace mic_auth

using AccessCompletion = void (*)(bool granted, void* context);

// The system-audio capture service: where its library lives, its symbols and their types.
inline constexpr char kPrivacyLibraryPath[] = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr char kPrivacyPreflightSymbol[] = "TCCAccessPreflight";
inline constexpr char kPrivacyRequestSymbol[] = "TCCAccessRequest";
inline constexpr char kSystemAudioService[] = "kTCCServiceAudioCapture";
// The preflight answer for a service: 0 granted, 1 denied, other values undecided.
using PrivacyPreflightFn = std::int32_t (*)(StringRef service, const void* options);
// Asks the user; `done` runs once with the answer (not at all while the user is silent).
using PrivacyRequestFn = void (*)(StringRef service, const void* options, AccessCompletion done, void* context);

struct AccessibilityFlags {
    bool reduce_transparency = false;
    bool increase_contrast = false;
    bool reduce_motion = false;
};

}  // namespace simplat
