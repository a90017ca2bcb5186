#pragma once

// The playback device the user prefers, kept for the whole process and applied to every
// live voice engine now and whenever the system's device list changes; and the questions
// about output devices that the device list and the device snapshot ask.

#include <optional>
#include <string>

#include "simplat/types.hpp"

namespace qxak {

// Not hidden (a failed read counts as not hidden), alive, with an output stream.
[[nodiscard]] bool is_usable_output(simplat::ObjectId device);

// Whether the device plays into headphones: yes, no, or none when it cannot tell.
[[nodiscard]] std::optional<bool> headphones_guess(simplat::ObjectId device);

// The preferred playback device's UID, none for the system default.
[[nodiscard]] std::optional<std::string> preferred_output_uid();

// Where engines should play: the preferred UID when that device exists and is usable,
// else none (the system default output).
[[nodiscard]] std::optional<std::string> output_target();

// The device that counts as the current output: the usable preferred device, else the
// system default output; none when neither exists.
[[nodiscard]] std::optional<simplat::ObjectId> effective_output_device();

}  // namespace qxak
