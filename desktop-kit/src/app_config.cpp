/*
 * Checks version texts against the semantic version grammar and looks up windows and plugin
 * settings in the application's configuration. parse_semver peels the text from the right, build
 * first, then pre-release, and leaves three numbers; the helpers above it judge the single parts.
 * Failure is an empty optional for a version, a null pointer for a window and a JSON null for a
 * plugin.
 */
#include "qx/kit/app_config.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace qx::kit {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero (except "0" itself), fitting 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars reports a value past 64 bits through ec, so 18446744073709551616 is refused
    // rather than wrapped.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release
// identifiers may not have leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    while (true) {
        auto dot = s.find('.');
        auto id = s.substr(0, dot);
        if (id.empty()) return false;
        for (char c : id) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build goes first because it may hold a hyphen itself: 1.2.3-rc.1+a-b gives build a-b,
    // then pre rc.1, then 1.2.3.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = numeric_part(text.substr(0, d1));
    auto minor = numeric_part(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = numeric_part(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

const WindowConfig* AppConfig::window(std::string_view label) const {
    auto it = std::ranges::find(windows, label, &WindowConfig::label);
    // Points into the windows list, so it holds only while that list is unchanged.
    return it == windows.end() ? nullptr : &*it;
}

nlohmann::json AppConfig::plugin(std::string_view name) const {
    auto it = std::ranges::find(plugins, name, &PluginSetting::name);
    if (it == plugins.end()) return nullptr;
    // Throws nlohmann's parse_error if the stored text is not valid JSON.
    return nlohmann::json::parse(it->json);
}

}  // namespace qx::kit
