#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qx/audio/permission.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::engine {

// The account pages of the product's site the shell can open.
// Words: "overview", "usage", "devices", "meetings", "terms", "privacy".
enum class AccountPage : std::uint8_t { Overview = 0, Usage, Devices, Meetings, Terms, Privacy };

[[nodiscard]] std::string_view account_page_word(AccountPage page) noexcept;
[[nodiscard]] std::optional<AccountPage> parse_account_page(std::string_view word) noexcept;

// The system settings' privacy pane where the user grants this permission.
[[nodiscard]] std::string privacy_settings_url(audio::PermissionKind kind);

// The kinds of UiCommand, one struct each.
struct UiCommandKinds {
    // Open the URL in the default browser.
    struct OpenUrl {
        std::string url;
        friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
    };
    // Show, unminimize and focus the main window, then navigate to the route if any.
    struct ShowMainWindow {
        std::optional<std::string> route;
        friend bool operator==(const ShowMainWindow&, const ShowMainWindow&) = default;
    };
    // Navigate the main window ("app:navigate").
    struct Navigate {
        std::string route;
        friend bool operator==(const Navigate&, const Navigate&) = default;
    };
    // Show (placing it on first show) or hide the overlay window.
    struct SetOverlayVisible {
        bool visible = false;
        friend bool operator==(const SetOverlayVisible&, const SetOverlayVisible&) = default;
    };
    // Move the overlay window to another display.
    struct MoveOverlayToOtherDisplay {
        friend bool operator==(const MoveOverlayToOtherDisplay&, const MoveOverlayToOtherDisplay&) = default;
    };
    // Open that account page in the browser.
    struct OpenAccountPage {
        AccountPage page = AccountPage::Overview;
        friend bool operator==(const OpenAccountPage&, const OpenAccountPage&) = default;
    };
};

// A window operation the shell runs on its main thread (UiEvent::Ui).
struct UiCommand
    : UiCommandKinds,
      TaggedVariant<UiCommandKinds::OpenUrl, UiCommandKinds::ShowMainWindow, UiCommandKinds::Navigate,
                    UiCommandKinds::SetOverlayVisible, UiCommandKinds::MoveOverlayToOtherDisplay,
                    UiCommandKinds::OpenAccountPage> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace qx::engine
