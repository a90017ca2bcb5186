#pragma once

// Which of the kit's built-in commands each window's pages may call.
//
// Built-in commands are named "family:command" ("window:outer_size", "event:listen").
// A page may call one only when the table grants it to the calling window's label and
// the page came from the application's own embedded assets; every other built-in call
// is refused. The application's own commands (names without ':') are not governed by
// this table.
//
//     GrantTable grants;
//     grants.grant("main", permission_sets::window_default);
//     grants.grant("main", {"window:set_size"});
//     grants.check("main", "window:set_size", PageOrigin::app_assets);  // ok
//     grants.check("tray", "window:set_size", PageOrigin::app_assets);  // refused

#include <expected>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qx::kit {

// Where the calling page was loaded from.
enum class PageOrigin { app_assets, other };

// True for a built-in command name ("family:command"); application commands have no ':'.
[[nodiscard]] bool is_builtin_command(std::string_view command);

// The default permission set of each built-in family: the commands a window gets when
// the family is granted as a whole.
namespace permission_sets {
extern const std::span<const std::string_view> app_default;
extern const std::span<const std::string_view> event_default;
extern const std::span<const std::string_view> image_default;
extern const std::span<const std::string_view> menu_default;
extern const std::span<const std::string_view> path_default;
extern const std::span<const std::string_view> resources_default;
extern const std::span<const std::string_view> tray_default;
extern const std::span<const std::string_view> webview_default;
extern const std::span<const std::string_view> window_default;
}  // namespace permission_sets

class GrantTable {
public:
    // Adds commands to what `label` may call (exact labels, no patterns).
    void grant(const std::string& label, std::span<const std::string_view> commands);
    void grant(const std::string& label, std::initializer_list<std::string_view> commands);

    // Ok when a page of `origin` in the window `label` may call the built-in `command`;
    // otherwise the refusal text for the page.
    [[nodiscard]] std::expected<void, std::string> check(std::string_view label, std::string_view command,
                                                         PageOrigin origin) const;

    // The commands granted to `label`, sorted; empty for an unknown label.
    [[nodiscard]] std::set<std::string, std::less<>> granted(std::string_view label) const;

private:
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

}  // namespace qx::kit
