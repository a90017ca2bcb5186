#pragma once

// The compact tag of a meeting application that the product server receives, both when a
// metered session opens and in the meeting's header, so that the two always agree.
//
//     app_label("Microsoft Teams")   // "microsoftteams"
//     app_label("Zoom")              // "zoom"

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// The longest application label, in characters.
inline constexpr std::size_t kMaxAppLabel = 32;

// The name lower-cased by the Unicode rules, keeping only ASCII letters and digits, at
// most kMaxAppLabel of them. Never fails; a name without such characters gives "".
[[nodiscard]] std::string app_label(std::string_view name);

}  // namespace qx
