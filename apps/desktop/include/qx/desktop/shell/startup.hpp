#pragma once

// The application's start-up: the ordered list of steps the setup hook runs once the
// event loop is ready, and the small rules of the steps that decide something on their
// own (folders, the old meter record, the vendor SDK, the model overrides).
//
// The order matters: logging before anything logs, the database before the engine,
// the account before the engine and the deep links, the engine before the windows and
// the main-window watcher. A step that fails fatally ends start-up with its error; a
// step whose failure is not fatal logs (or absorbs) it itself and reports success.
//
//     std::vector<StartupStep> steps = {{"logging", [&] { return start_logging(); }}, ...};
//     if (auto done = run_startup(steps); !done) fatal(done.error());

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/account/product.hpp"
#include "qx/engine/engine.hpp"

namespace qx::providers {
class AoqConnector;
}

namespace qx::desktop {

// The bundle identifier: the last element of the data and log folders.
inline constexpr std::string_view kBundleIdentifier = "io.orvandelle.desktop";
// The database file in the data folder, and the record older versions kept beside it.
inline constexpr std::string_view kDatabaseFile = "qx.db";
inline constexpr std::string_view kLegacyMeterRecord = "meter.json";
// The engine's background poll interval handed over at start-up, ms.
inline constexpr std::uint64_t kEnginePollIntervalMs = 2000;
// The speaker-embedding model among the resources.
inline constexpr std::string_view kVoiceprintResource = "models/voiceprint.onnx";
// The vendor SDK's folder beside the executable, and the entry it must hold.
inline constexpr std::string_view kFrameworksFolder = "Frameworks";
inline constexpr std::string_view kAoqSdkEntry = "AoqClientSdk.framework";

// Reads one environment variable; none when unset (the account's reader type).
using EnvReader = account::EnvReader;
// The process environment.
[[nodiscard]] EnvReader process_env();

// One step of start-up: its name (for the error text) and its body. An error is fatal.
struct StartupStep {
    std::string name;
    std::function<std::expected<void, std::string>()> run;
};

// Runs the steps in order and stops at the first error, which is returned as
// "{step}: {error}". Steps after a failed one do not run.
[[nodiscard]] std::expected<void, std::string> run_startup(std::span<const StartupStep> steps);

// The data folder: $XDG_DATA_HOME/io.orvandelle.desktop, or
// $HOME/.local/share/io.orvandelle.desktop when XDG_DATA_HOME is unset, empty or not
// absolute. An error when neither gives a folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_folder(const EnvReader& env);

// Removes the old meter record from the data folder: info "removed the old meter
// record" when removed, nothing when absent, warning "could not remove the old meter
// record" with `error` otherwise (target qx_desktop_lib::meter). Never fails.
void remove_legacy_meter_record(const std::filesystem::path& data_dir);

// The polish model override: QX_LLM_MODEL when set, valid UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> llm_model_override(const EnvReader& env);

// The speaker-embedding model: QX_VOICEPRINT_MODEL as given (not checked) when set;
// else the first of these files that exists: the resource `kVoiceprintResource` among
// the installed resources (`resources`, none outside an installed layout), then the
// same name in the data folder (`data_dir`), where a user can add a model that updates
// keep; else none with the warning "voiceprint model missing; speaker labels come from
// the provider" (target qx_desktop_lib).
[[nodiscard]] std::optional<std::filesystem::path> voiceprint_model(const EnvReader& env,
                                                                  const std::optional<std::filesystem::path>& resources,
                                                                  const std::filesystem::path& data_dir);

// The URL schemes the application claims, from the deep-link component's settings
// ({"desktop":{"schemes":[...]}}); the texts that are not strings are skipped.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const nlohmann::json& settings);

// The launch arguments that are links of one of `schemes` ("scheme:" and more).
[[nodiscard]] std::vector<std::string> deep_links(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes);

// The engine's construction options at start-up: the polish model override, the given
// speaker-embedding model, the background poll interval, and no mock provider: a
// session without a usable provider fails with "provider.not_configured" instead of
// showing canned subtitles.
[[nodiscard]] engine::EngineOptions engine_options(const EnvReader& env,
                                                   std::optional<std::filesystem::path> voiceprint);

// The proxy of the providers' connections: HTTPS_PROXY (or https_proxy) when set and
// not blank.
[[nodiscard]] std::optional<std::string> provider_proxy(const EnvReader& env);

// Loads the vendor SDK from the Frameworks folder beside `executable_dir` (none: the
// executable's place is unknown) and gives the connector with its work folder
// `work_dir`, or none. Logs "aoq sdk loaded" with `sdk`, or "aoq unavailable" with
// `error` (info, target qx_desktop_lib::aoq).
[[nodiscard]] std::shared_ptr<providers::AoqConnector> load_aoq_connector(
    const std::optional<std::filesystem::path>& executable_dir, const std::filesystem::path& work_dir);

}  // namespace qx::desktop
