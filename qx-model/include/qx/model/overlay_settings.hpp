#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// The subtitle overlay's look and behaviour. JSON keys in this order: fontScale,
// autoHideControlsMs, hideWhileScreenSharing (optional on read).
struct OverlaySettings {
    float font_scale = 1.0F;                         // text size factor
    std::uint32_t auto_hide_controls_ms = 2000;      // milliseconds
    std::optional<bool> hide_while_screen_sharing;   // none: the shell decides

    friend bool operator==(const OverlaySettings&, const OverlaySettings&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const OverlaySettings& value);
[[nodiscard]] std::expected<OverlaySettings, std::string> overlay_settings_from_json(const nlohmann::json& value);

}  // namespace qx
