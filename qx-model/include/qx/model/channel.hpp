#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// The two directions of a session: `Them` is the meeting application's audio, `Me`
// the user's microphone. Text forms "them" and "me" (JSON, database, log fields).
enum class Channel : std::uint8_t { Them = 0, Me = 1 };

// "them" or "me".
[[nodiscard]] constexpr std::string_view channel_word(Channel c) noexcept {
    return c == Channel::Me ? "me" : "them";
}

// Parses "them" or "me" exactly; any other text gives none.
[[nodiscard]] constexpr std::optional<Channel> parse_channel(std::string_view word) noexcept {
    if (word == "them") return Channel::Them;
    if (word == "me") return Channel::Me;
    return std::nullopt;
}

}  // namespace qx
