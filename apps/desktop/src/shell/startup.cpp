/*
 * Gathers what the desktop program needs at startup: where its data lives, which models, proxy and
 * link schemes apply, and whether the AOQ SDK can be loaded. Settings from the environment come
 * through an EnvReader, with process_env as the real one, so the lookups work on any source of
 * values. Optional pieces report absence as nullopt, an empty list or a null connector, while
 * data_folder and run_startup return errors the caller has to handle.
 */
#include "qx/desktop/shell/startup.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qx/aoq/aoq_last_error.hpp"
#include "qx/aoq/mac_aoq.hpp"
#include "qx/log.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {
namespace {

// Blankness only decides absence: " " gives nullopt, but " x " comes back with its spaces.
std::optional<std::string> non_blank(std::optional<std::string> value) {
    if (!value || value->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return value;
}

// The SDK folder beside the executable, or the error of a load that cannot start.
std::expected<std::filesystem::path, providers::AoqError> sdk_folder(
    const std::optional<std::filesystem::path>& executable_dir) {
    using Kind = providers::AoqError::Kind;
    if (!executable_dir) return std::unexpected(providers::AoqError{Kind::Unavailable, "no SDK directory found"});
    auto dir = *executable_dir / kFrameworksFolder;
    std::error_code ec;
    if (!std::filesystem::exists(dir / kAoqSdkEntry, ec)) {
        return std::unexpected(providers::AoqError{Kind::Unavailable, "no SDK directory found"});
    }
    const std::string text = dir.string();
    if (!unicode::is_well_formed(text)) return std::unexpected(providers::AoqError{Kind::InvalidArgument, "non UTF-8 SDK path"});
    // load_sdk receives a C string, which would end at an embedded NUL and name another folder.
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(providers::AoqError{Kind::InvalidArgument, "sdk_dir contains NUL"});
    }
    return dir;
}

}  // namespace

EnvReader process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

// Steps run in order and the first failure ends the run, so later steps may rely on earlier ones.
// The error carries the step's name: step "db" failing with "locked" gives "db: locked".
std::expected<void, std::string> run_startup(std::span<const StartupStep> steps) {
    for (const auto& step : steps) {
        if (auto done = step.run(); !done) return std::unexpected(step.name + ": " + done.error());
    }
    return {};
}

// An empty or relative XDG_DATA_HOME is passed over for HOME. With XDG_DATA_HOME=/d the result is
// /d plus the bundle identifier; with only HOME=/h it is /h/.local/share plus the identifier. The
// folder is not created here.
std::expected<std::filesystem::path, std::string> data_folder(const EnvReader& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg) / kBundleIdentifier;
    }
    if (auto home = env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / kBundleIdentifier;
    }
    return std::unexpected(std::string("no data folder: neither XDG_DATA_HOME nor HOME is set"));
}

void remove_legacy_meter_record(const std::filesystem::path& data_dir) {
    constexpr std::string_view target = "qx_desktop_lib::meter";
    std::error_code ec;
    // A file that is already gone gives false with no error, so repeat runs log nothing.
    const bool removed = std::filesystem::remove(data_dir / kLegacyMeterRecord, ec);
    if (ec) {
        log::warn(target, "could not remove the old meter record", {{"error", log::Display{ec.message()}}});
    } else if (removed) {
        log::info(target, "removed the old meter record");
    }
}

std::optional<std::string> llm_model_override(const EnvReader& env) {
    auto model = env("QX_LLM_MODEL");
    if (!model || model->empty() || !unicode::is_well_formed(*model)) return std::nullopt;
    return model;
}

std::optional<std::filesystem::path> voiceprint_model(const EnvReader& env,
                                                      const std::optional<std::filesystem::path>& resources,
                                                      const std::filesystem::path& data_dir) {
    // The override wins outright, and its path is returned without checking that a file exists.
    if (auto given = env("QX_VOICEPRINT_MODEL")) return std::filesystem::path(*given);
    std::vector<std::filesystem::path> places;
    if (resources) places.push_back(*resources / kVoiceprintResource);
    if (!data_dir.empty()) places.push_back(data_dir / kVoiceprintResource);
    for (const auto& path : places) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return path;
    }
    log::warn("qx_desktop_lib", "voiceprint model missing; speaker labels come from the provider");
    return std::nullopt;
}

// Any missing or wrongly typed level yields an empty list, and non-string or empty entries are
// skipped.
std::vector<std::string> deep_link_schemes(const nlohmann::json& settings) {
    std::vector<std::string> schemes;
    if (!settings.is_object()) return schemes;
    const auto desktop = settings.find("desktop");
    if (desktop == settings.end() || !desktop->is_object()) return schemes;
    const auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array()) return schemes;
    for (const auto& s : *list) {
        if (s.is_string() && !s.get_ref<const std::string&>().empty()) schemes.push_back(s.get<std::string>());
    }
    return schemes;
}

std::vector<std::string> deep_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    std::vector<std::string> links;
    for (const auto& a : args) {
        const auto colon = a.find(':');
        // With scheme "app", "app:open" is kept, while "app:" (nothing after the colon) and "open"
        // (no colon) are dropped. The scheme comparison is case-sensitive.
        if (colon == std::string::npos || colon + 1 == a.size()) continue;
        if (std::ranges::find(schemes, std::string_view(a).substr(0, colon)) != schemes.end()) links.push_back(a);
    }
    return links;
}

engine::EngineOptions engine_options(const EnvReader& env, std::optional<std::filesystem::path> voiceprint) {
    return engine::EngineOptions{
        .llm_model = llm_model_override(env),
        .voiceprint_model = std::move(voiceprint),
        .mock_allowed = false,
        .poll_interval_ms = kEnginePollIntervalMs,
    };
}

// A blank HTTPS_PROXY does not hide https_proxy; the lower-case name is still tried.
std::optional<std::string> provider_proxy(const EnvReader& env) {
    if (auto upper = non_blank(env("HTTPS_PROXY"))) return upper;
    return non_blank(env("https_proxy"));
}

std::shared_ptr<providers::AoqConnector> load_aoq_connector(const std::optional<std::filesystem::path>& executable_dir,
                                                            const std::filesystem::path& work_dir) {
    constexpr std::string_view target = "qx_desktop_lib::aoq";
    auto dir = sdk_folder(executable_dir);
    // A missing folder and a failed load end the same way, with an info log and nullptr, which
    // callers must accept as having no connector.
    std::expected<void, providers::AoqError> loaded;
    if (dir) {
        loaded = aoq::load_sdk(dir->c_str());
    } else {
        loaded = std::unexpected(dir.error());
    }
    if (!loaded) {
        log::info(target, "aoq unavailable", {{"error", log::Display{loaded.error().display()}}});
        return nullptr;
    }
    log::info(target, "aoq sdk loaded", {{"sdk", log::Display{dir->string()}}});
    return std::make_shared<aoq::MacAoq>(work_dir);
}

}  // namespace qx::desktop
