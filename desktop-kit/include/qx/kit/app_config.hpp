#pragma once

// The fixed description of an application that the kit reads when the program starts:
// identity, package information, the window list, the content security policy of the
// pages, the settings of optional components and the default window icon.
//
// It is built once, never read from disk, and shared read-only by every thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/kit/window_config.hpp"

namespace qx::kit {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part without its '-', empty when none
    std::string build;  // build part without its '+', empty when none

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses a semantic version; nullopt for anything that is not one (leading zeros,
// empty identifiers, missing parts, values beyond 64 bits).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
};

// An RGBA image, 8 bits a channel, rows top to bottom; `rgba` is width*height*4 bytes.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

// One component's settings as JSON text (parsed on request).
struct PluginSetting {
    std::string name;
    std::string json;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;            // reverse-DNS bundle identifier
    PackageInfo package;
    std::string frontend_dist;         // built web UI, relative to the configuration (build time only)
    std::string dev_url;               // development server, used only by development runs
    std::vector<WindowConfig> windows; // in creation order
    std::string csp;                   // content security policy before per-page completion
    std::vector<PluginSetting> plugins;
    WindowIcon icon;

    // The definition with this label, or nullptr.
    [[nodiscard]] const WindowConfig* window(std::string_view label) const;
    // The settings of one component (an object), or null JSON when it has none.
    [[nodiscard]] nlohmann::json plugin(std::string_view name) const;
};

}  // namespace qx::kit
