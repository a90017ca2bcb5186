/*
 * Opens links, sending those that start with the system settings prefix to a Linux settings
 * program and the rest to the wrapped browser opener. For a settings link, open_url takes the pane
 * from the query, settings_command picks the first installed launcher for that pane, and the
 * resulting command is spawned detached. The search path is fixed at construction, so later
 * changes to PATH are not seen.
 */
#include "qx/desktop/shell/system_settings.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/log.hpp"

namespace qx::desktop {

namespace {

constexpr const char* kTarget = "qx_desktop_lib::system_settings";

// A settings program and the one argument that opens the wanted page (none: its start page).
struct Launcher {
    std::string_view program;
    std::string_view argument;
};

// In order of preference: GNOME's settings, then KDE's, then the PulseAudio mixer.
constexpr std::array kSoundLaunchers{
    Launcher{"gnome-control-center", "sound"},
    Launcher{"systemsettings", "kcm_pulseaudio"},
    Launcher{"pavucontrol", ""},
};
constexpr std::array kPrivacyLaunchers{
    Launcher{"gnome-control-center", "privacy"},
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An executable regular file at `path`.
bool is_executable(const std::string& path) {
    // access() also grants X_OK for searchable directories, so the regular-file test is needed;
    // stat follows symlinks.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of `program` in the first directory of `search_path` that has it.
std::optional<std::string> find_program(std::string_view program, std::string_view search_path) {
    std::size_t start = 0;
    // For "/a:/b" start goes 0, 3, 6 and the loop ends as 6 exceeds the size 5. Each pass moves
    // start beyond the separator, so an empty path ends after one pass.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view dir = search_path.substr(start, end - start);
        // Relative entries (and the empty one, the current directory) are not searched.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = (std::filesystem::path(dir) / program).string();
            if (is_executable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_system_settings_url(std::string_view url) noexcept {
    if (url.size() < kSystemSettingsUrlPrefix.size()) return false;
    for (std::size_t i = 0; i < kSystemSettingsUrlPrefix.size(); ++i) {
        // Only the URL side is lowered, so the prefix constant has to be lower case to match.
        if (ascii_lower(url[i]) != kSystemSettingsUrlPrefix[i]) return false;
    }
    return true;
}

// Everything after the first '?' is the pane, so "a?b" gives "b"; without one the pane is empty.
// The view points into url and must not outlive it.
std::string_view settings_pane(std::string_view url) noexcept {
    const std::size_t q = url.find('?');
    return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

std::optional<std::vector<std::string>> settings_command(std::string_view pane, std::string_view search_path) {
    // The microphone pane maps to sound settings; every other pane, the empty one included, uses
    // the privacy list.
    const bool sound = pane == "Privacy_Microphone";
    const auto launchers = sound ? std::span<const Launcher>(kSoundLaunchers) : std::span<const Launcher>(kPrivacyLaunchers);
    for (const Launcher& l : launchers) {
        auto path = find_program(l.program, search_path);
        if (!path) continue;
        std::vector<std::string> argv{std::move(*path)};
        if (!l.argument.empty()) argv.emplace_back(l.argument);
        return argv;
    }
    return std::nullopt;
}

SystemSettingsUrlOpener::SystemSettingsUrlOpener(std::shared_ptr<account::UrlOpener> browser,
                                                 std::optional<std::string> search_path)
    : browser_(std::move(browser)) {
    // A given search path, even an empty one, replaces PATH; with neither, no program is found.
    if (search_path) {
        search_path_ = std::move(*search_path);
    } else if (const char* env = std::getenv("PATH")) {
        search_path_ = env;
    }
}

std::expected<void, std::string> SystemSettingsUrlOpener::open_url(const std::string& url) {
    if (!is_system_settings_url(url)) {
        if (!browser_) return std::unexpected(std::string("no browser opener"));
        return browser_->open_url(url);
    }
    const std::string_view pane = settings_pane(url);
    auto command = settings_command(pane, search_path_);
    if (!command) {
        qx::log::info(kTarget, "no settings program for system settings pane", {{"pane", pane}});
        // Having no settings program installed counts as success, so the caller gets no error to
        // show.
        return {};
    }
    qx::log::info(kTarget, "opening system settings", {{"pane", pane}, {"program", command->front()}});
    return spawn_detached(*command);
}

}  // namespace qx::desktop
