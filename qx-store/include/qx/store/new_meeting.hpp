#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qx/model/language_pair.hpp"

namespace qx::store {

// The meeting record a session creates when its transcript is saved. It is stored
// "live" with duration 0, no speakers and no recap until the session ends it.
struct NewMeeting {
    std::string id;
    std::string title;
    std::string app_name;
    std::int64_t started_at = 0;              // Unix ms (0 before 1970)
    LanguagePair languages;
    std::optional<std::string> account_id;    // the signed-in user's id, if any
};

}  // namespace qx::store
