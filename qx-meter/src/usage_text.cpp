/*
 * Gives each usage mode two fixed spellings, the lower-case word that the open request and the
 * heartbeats send, and a separate capitalised name.
 */
#include "qx/meter/usage_text.hpp"

namespace qx::meter {

using engine::UsageMode;

std::string_view usage_text(UsageMode usage) noexcept {
    switch (usage) {
        case UsageMode::SubtitlesOnly: return "subtitles";
        case UsageMode::Listening: return "listen";
        case UsageMode::Speaking: return "speak";
        case UsageMode::ListeningAndSpeaking: return "two_way";
        // None shares the final return with values outside the enum; without a default label,
        // compilers can warn about a mode left out.
        case UsageMode::None: break;
    }
    return "off";
}

std::string_view usage_name(UsageMode usage) noexcept {
    switch (usage) {
        case UsageMode::SubtitlesOnly: return "Subtitles";
        case UsageMode::Listening: return "Listen";
        case UsageMode::Speaking: return "Speak";
        case UsageMode::ListeningAndSpeaking: return "TwoWay";
        case UsageMode::None: break;
    }
    return "None";
}

}  // namespace qx::meter
