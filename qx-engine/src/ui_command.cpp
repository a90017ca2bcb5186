/*
 * Turns account pages into words and back through one table indexed by the enum's numeric value,
 * and builds the macOS settings link for a privacy pane.
 */
#include "qx/engine/ui_command.hpp"

#include <array>

namespace qx::engine {
namespace {

// A word's position is its AccountPage value in both directions, so a reordered table would still
// round-trip while naming the wrong pages.
constexpr std::array<std::string_view, 6> kPageWords = {"overview", "usage", "devices", "meetings", "terms", "privacy"};

}  // namespace

std::string_view account_page_word(AccountPage page) noexcept {
    const auto i = static_cast<std::size_t>(page);
    return i < kPageWords.size() ? kPageWords[i] : "overview";
}

std::string privacy_settings_url(audio::PermissionKind kind) {
    const std::string_view pane =
        kind == audio::PermissionKind::Microphone ? "Privacy_Microphone" : "Privacy_ScreenCapture";
    return std::string("x-apple.systempreferences:com.apple.preference.security?").append(pane);
}

std::optional<AccountPage> parse_account_page(std::string_view word) noexcept {
    for (std::size_t i = 0; i < kPageWords.size(); ++i) {
        if (kPageWords[i] == word) return static_cast<AccountPage>(i);
    }
    return std::nullopt;
}

}  // namespace qx::engine
