#pragma once

// Whether the application may record the microphone and capture other applications'
// audio (system audio), asking the user for either, and the display preferences the user
// interface follows.
//
// Answers are the interface's permission states: 0 granted, 1 denied (or restricted),
// 2 not determined, 3 unknown (an unknown answer, or no privacy service).
//
// The requests wait until the user answers; the system-audio request gives up at its
// deadline, measured on the platform's host clock, and then reports what the preflight
// says. On the main thread a request keeps the main run loop turning in slices of 0.05 s
// while it waits (work queued for the main thread runs inside the call); any other thread
// is blocked.

#include <chrono>
#include <cstdint>

#include "qxak/qxak.h"

namespace qxak {

// Microphone authorization to permission state.
[[nodiscard]] std::int32_t map_microphone_authorization(std::uint32_t authorization);
// System-audio preflight answer to permission state.
[[nodiscard]] std::int32_t map_system_audio_preflight(std::int32_t answer);

[[nodiscard]] std::int32_t microphone_permission();
[[nodiscard]] std::int32_t request_microphone_access();
[[nodiscard]] std::int32_t system_audio_permission();
[[nodiscard]] std::int32_t request_system_audio_access(std::chrono::nanoseconds timeout);

// The three display preferences, reserved bytes zero.
[[nodiscard]] qxak_accessibility accessibility_prefs();

}  // namespace qxak
