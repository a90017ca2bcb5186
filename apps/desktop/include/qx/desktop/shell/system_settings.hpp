#pragma once

// The system-settings panes that the engine and the commands ask for arrive as URLs
// ("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"). No
// browser on this desktop knows them, so the shell's URL opener hands them here: the
// microphone pane opens the desktop's sound settings and every other pane its privacy
// settings, through the first known settings program installed on PATH, started
// directly (no shell) and left running on its own. Where none is installed the request
// is only logged.
//
//     auto opener = std::make_shared<SystemSettingsUrlOpener>(browser);
//     opener->open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
//         // runs ".../gnome-control-center sound" when it is installed
//     opener->open_url("https://example.org/");   // handed to `browser`

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/account/url_opener.hpp"
#include "qx/desktop/common/child_process.hpp"

namespace qx::desktop {

// The URL prefix of the system-settings panes.
inline constexpr std::string_view kSystemSettingsUrlPrefix = "x-apple.systempreferences:";

// Whether the URL names a system-settings pane (scheme compared case-insensitively).
[[nodiscard]] bool is_system_settings_url(std::string_view url) noexcept;

// The pane of such a URL: the text after the first "?" ("Privacy_Microphone"), empty
// without one.
[[nodiscard]] std::string_view settings_pane(std::string_view url) noexcept;

// The command line of the first known settings program for the pane found in the
// directories of `search_path` (a PATH value; empty entries are skipped, never the
// current directory): the program's full path, then its arguments. None when no
// known program is installed.
[[nodiscard]] std::optional<std::vector<std::string>> settings_command(std::string_view pane,
                                                                       std::string_view search_path);


// The shell's URL opener: system-settings URLs open the desktop's settings (or are only
// logged), every other URL goes to `browser`.
class SystemSettingsUrlOpener final : public account::UrlOpener {
public:
    // `search_path` defaults to the process's PATH.
    explicit SystemSettingsUrlOpener(std::shared_ptr<account::UrlOpener> browser,
                                     std::optional<std::string> search_path = std::nullopt);

    // For a settings URL: success when the program started or none is installed (a log
    // line either way), the error text when it could not be started.
    std::expected<void, std::string> open_url(const std::string& url) override;

private:
    std::shared_ptr<account::UrlOpener> browser_;
    std::string search_path_;
};

}  // namespace qx::desktop
