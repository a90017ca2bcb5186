/*
 * Holds which built-in commands each window's page may call, and refuses everything not granted.
 * The application fills the table per window label, from the ready-made sets or by single names,
 * and check is asked before a built-in command runs. Grants only add up; nothing here takes one
 * back.
 */
#include "qx/kit/grant_table.hpp"

#include <fmt/format.h>

namespace qx::kit {

// The colon alone decides: window:hide is built in and goes through check, while a name without a
// colon goes to the application's own handler and is never looked up in this table.
bool is_builtin_command(std::string_view command) { return command.find(':') != std::string_view::npos; }

namespace permission_sets {
namespace {
// Queries of the application's identity and listener registration.
constexpr std::string_view app[] = {"app:name", "app:version", "app:identifier", "app:bundle_type",
                                    "app:register_listener", "app:remove_listener"};
constexpr std::string_view event[] = {"event:emit", "event:emit_to", "event:listen", "event:unlisten"};
constexpr std::string_view image[] = {"image:new", "image:from_bytes", "image:rgba", "image:size"};
constexpr std::string_view menu[] = {"menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
                                     "menu:items", "menu:get", "menu:set_text", "menu:set_enabled",
                                     "menu:set_checked", "menu:popup"};
constexpr std::string_view path[] = {"path:resolve_directory", "path:resolve", "path:normalize", "path:join",
                                     "path:dirname", "path:extname", "path:basename", "path:is_absolute"};
constexpr std::string_view resources[] = {"resources:close"};
constexpr std::string_view tray[] = {"tray:new", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
                                     "tray:set_title", "tray:set_visible"};
constexpr std::string_view webview[] = {"webview:get_all_webviews", "webview:webview_position",
                                        "webview:webview_size"};
// Reads of a window's state plus the maximize toggle of a drag region.
constexpr std::string_view window[] = {
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size",      "window:outer_size",   "window:is_fullscreen",  "window:is_minimized",
    "window:is_maximized",    "window:is_focused",   "window:is_decorated",   "window:is_resizable",
    "window:is_visible",      "window:title",        "window:current_monitor", "window:primary_monitor",
    "window:available_monitors", "window:theme",     "window:internal_toggle_maximize"};
}  // namespace

// These spans view static arrays and are set up at compile time, so they can be used at any moment
// of the program, even while other globals are being initialised.
const std::span<const std::string_view> app_default = app;
const std::span<const std::string_view> event_default = event;
const std::span<const std::string_view> image_default = image;
const std::span<const std::string_view> menu_default = menu;
const std::span<const std::string_view> path_default = path;
const std::span<const std::string_view> resources_default = resources;
const std::span<const std::string_view> tray_default = tray;
const std::span<const std::string_view> webview_default = webview;
// Commands that move, resize, hide or drag a window are not in this set; a page that needs
// window:set_size must be granted it by name.
const std::span<const std::string_view> window_default = window;
}  // namespace permission_sets

void GrantTable::grant(const std::string& label, std::span<const std::string_view> commands) {
    // Creates the entry for a new label, even when commands is empty. Granting a command twice
    // changes nothing, as the set keeps one copy.
    auto& set = grants_[label];
    for (auto c : commands) set.emplace(c);
}

void GrantTable::grant(const std::string& label, std::initializer_list<std::string_view> commands) {
    grant(label, std::span<const std::string_view>(commands.begin(), commands.size()));
}

std::expected<void, std::string> GrantTable::check(std::string_view label, std::string_view command,
                                                   PageOrigin origin) const {
    // The origin is judged before the table: a window that has navigated to a foreign page keeps
    // its label, and must not keep the label's grants with it.
    if (origin != PageOrigin::app_assets) {
        return std::unexpected(fmt::format("{} not allowed: the page is not one of the application's", command));
    }
    auto it = grants_.find(label);
    // An unknown label and a command that was not granted get the same answer. The message goes
    // back to the calling page.
    if (it == grants_.end() || !it->second.contains(command)) {
        return std::unexpected(fmt::format("{} not allowed on window {}", command, label));
    }
    return {};
}

std::set<std::string, std::less<>> GrantTable::granted(std::string_view label) const {
    auto it = grants_.find(label);
    // A copy, so later grants do not show in it; an unknown label gives an empty set.
    return it == grants_.end() ? std::set<std::string, std::less<>>{} : it->second;
}

}  // namespace qx::kit
