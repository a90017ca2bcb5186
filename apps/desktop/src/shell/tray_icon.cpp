// The application's tray icon over the desktop kit: an indicator with the product's
// glyph whose menu and events belong to the TrayMenuState.
#include <cstdlib>
#include <filesystem>

#include "qx/desktop/shell/tray_menu.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/ayatana_tray.hpp"

namespace qx::desktop {

namespace {

constexpr std::string_view kBundleId = "io.orvandelle.desktop";

// The user's runtime folder (XDG_RUNTIME_DIR), else the cache folder, for this product.
std::string default_icon_dir() {
    namespace fs = std::filesystem;
    const auto absolute = [](const char* v) { return v && *v && fs::path(v).is_absolute(); };
    fs::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); absolute(rt)) {
        base = rt;
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); absolute(cache)) {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); absolute(home)) {
        base = fs::path(home) / ".cache";
    } else {
        base = fs::temp_directory_path();
    }
    return (base / kBundleId).string();
}

}  // namespace

std::expected<std::shared_ptr<TrayMenuState>, std::string> create_tray_icon(kit::Application& app, std::string tooltip,
                                                                            std::string icon_dir) {
    auto tray = std::make_shared<kit::AyatanaTray>();
    auto emit = [&app](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
        app.emit(event, payload);
        return {};
    };
    auto on_main = [&app](const std::function<void()>& fn) { app.block_on(fn); };
    auto state = std::make_shared<TrayMenuState>(tray, std::move(emit), std::move(on_main));

    // The handlers hold the state weakly: it owns the tray, which owns the handlers.
    std::weak_ptr<TrayMenuState> weak = state;
    auto created = tray->create_icon(kit::TrayIconOptions{
        .id = "main",
        .icon_png = tray_icon_png(),
        .tooltip = std::move(tooltip),
        .icon_dir = icon_dir.empty() ? default_icon_dir() : std::move(icon_dir),
        .on_menu_event =
            [weak](const std::string& id) {
                if (auto s = weak.lock()) s->on_menu_event(id);
            },
        .on_icon_event =
            [weak](const kit::TrayIconEvent& event) {
                if (auto s = weak.lock()) s->on_icon_event(event);
            },
    });
    if (!created) return std::unexpected(std::move(created.error()));
    return state;
}

}  // namespace qx::desktop
