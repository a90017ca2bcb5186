#include "qx/desktop/vmic/driver_installer.hpp"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/version_compare.hpp"
#include "qx/desktop/vmic/bundle_digest.hpp"
#include "qx/desktop/vmic/plist_reader.hpp"
#include "qx/file_stream.hpp"
#include "qx/log.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/sha256.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr const char* kTarget = "qx_desktop_lib::driver";
constexpr const char* kMissingDriver = "this build does not bundle the driver; run scripts/macos/install-driver.sh";
constexpr const char* kMissingScript = "this build has no driver installer; run scripts/macos/install-driver.sh";

AppError missing_driver() { return AppError{"audio.driver_missing", kMissingDriver}; }

// The installer script is a few kilobytes; anything much larger is not ours.
constexpr std::uintmax_t kMaxScriptSize = 1u << 20;

// The file's bytes; nullopt when it cannot be read or is too large to be the script.
std::optional<std::string> read_script(const fs::path& file) {
    qx::InputFile in(file);
    if (!in) return std::nullopt;
    std::string text;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxScriptSize) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

// Clears the one-install flag when the install ends, however it ends.
struct InstallSlot {
    std::atomic<bool>* flag;
    ~InstallSlot() { flag->store(false); }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const DriverStatus& s) {
    j = nlohmann::ordered_json::object();
    j["installedVersion"] = s.installed_version ? nlohmann::ordered_json(*s.installed_version) : nullptr;
    j["bundledVersion"] = s.bundled_version ? nlohmann::ordered_json(*s.bundled_version) : nullptr;
    j["needsReinstall"] = s.needs_reinstall;
}

ElevatedOutcome pkexec_outcome(const ChildResult& r) {
    if (!r.started()) return {ElevatedOutcome::Kind::not_started, *r.start_error};
    if (r.exited_ok()) return {ElevatedOutcome::Kind::done, {}};
    // 126 is pkexec's own: the installer script never exits with it (nor with 127, a
    // refused authorisation), so it means the dialog was dismissed.
    if (r.exit_code() == kPkexecDismissed) return {ElevatedOutcome::Kind::cancelled, {}};
    return {ElevatedOutcome::Kind::failed, std::string(unicode::trim(unicode::to_well_formed(r.err)))};
}

ElevatedOutcome PkexecRunner::run(const std::vector<std::string>& argv, const std::string& input,
                                  const std::string& /*prompt*/) {
    std::vector<std::string> full{pkexec_};
    full.insert(full.end(), argv.begin(), argv.end());
    return pkexec_outcome(run_child(full, input));
}

std::expected<fs::path, AppError> driver_resources(const fs::path& drivers) {
    // Only the plug-in of this name: the install puts the bundle in the system's folder
    // under its own name, so a bundle named otherwise would replace whatever plug-in of
    // that name is there.
    const fs::path path = drivers / kPluginBundleName;
    std::error_code ec;
    if (!fs::is_directory(fs::status(path, ec)) || ec) return std::unexpected(missing_driver());
    return path;
}

awaitable<DriverStatus> DriverInstaller::status() const {
    std::optional<fs::path> carried;
    if (config_.resources) {
        if (auto res = config_.resources()) {
            if (auto found = driver_resources(*res / "drivers")) carried = std::move(*found);
        }
    }
    auto job = [installed = config_.plugin_dir / kPluginBundleName, carried] {
        DriverStatus s;
        std::error_code ec;
        if (fs::is_directory(fs::status(installed, ec))) s.installed_version = bundle_version(installed).value_or("0");
        if (carried) s.bundled_version = bundle_version(*carried);
        s.needs_reinstall = s.installed_version && s.bundled_version &&
                            compare_versions(*s.installed_version, *s.bundled_version) < 0;
        return s;
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) {
        log::warn(kTarget, "driver status task failed", {{"error", log::Display{done.error().message}}});
        co_return DriverStatus{};
    }
    co_return std::move(*done);
}

awaitable<std::expected<bool, AppError>> DriverInstaller::install(std::string prompt) {
    if (!config_.resources) co_return std::unexpected(AppError::internal("resource dir: not configured"));
    auto res = config_.resources();
    if (!res) co_return std::unexpected(AppError::internal("resource dir: " + res.error()));
    const auto script = *res / kDriverInstallerScript;
    auto bundle = driver_resources(*res / "drivers");
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(script, ec))) co_return std::unexpected(AppError{"audio.driver_missing", kMissingScript});
    if (!config_.runner) co_return std::unexpected(AppError::internal("no elevated runner"));

    // One install at a time: a second request while one runs is refused, not queued
    // behind another authentication dialog.
    if (installing_.exchange(true)) co_return std::unexpected(AppError::internal("a driver install is already running"));
    InstallSlot slot{&installing_};

    struct Ran {
        std::optional<std::string> refused;  // the bundle failed its digest check
        ElevatedOutcome outcome;
    };
    auto job = [runner = config_.runner, expected = config_.expected_digest,
                expected_script = config_.expected_script_digest, script, bundle = *bundle,
                plugin_dir = config_.plugin_dir, prompt = std::move(prompt)]() -> Ran {
        auto digest = bundle_digest(bundle);
        if (!digest) return Ran{"the bundled driver cannot be read: " + digest.error(), {}};
        if (expected.empty() || *digest != expected) return Ran{"the bundled driver does not match this build", {}};
        // The script is read once, and the bytes checked are the bytes root runs: the
        // shell reads them from its standard input, so a file changed after the check
        // changes nothing.
        auto text = read_script(script);
        if (expected_script.empty() || !text || Sha256::hex(*text) != expected_script) {
            return Ran{"the driver installer does not match this build", {}};
        }
        // The script checks the digest again on its own root-owned copy of the bundle,
        // which is what it installs.
        return Ran{std::nullopt, runner->run({"/bin/sh", "-s", "--", bundle.string(), plugin_dir.string(), expected},
                                             *text, prompt)};
    };
    auto ran = co_await rt::spawn_blocking(std::move(job));
    if (!ran) co_return std::unexpected(AppError::internal(ran.error().message));
    if (ran->refused) {
        log::warn(kTarget, "virtual microphone install refused", {{"error", log::Display{*ran->refused}}});
        co_return std::unexpected(AppError::internal(*ran->refused));
    }
    const auto& out = ran->outcome;
    switch (out.kind) {
        case ElevatedOutcome::Kind::done:
            log::info(kTarget, "virtual microphone installed", {{"driver", bundle->string()}});
            co_return true;
        case ElevatedOutcome::Kind::cancelled:
            log::info(kTarget, "virtual microphone install canceled by the user");
            co_return false;
        case ElevatedOutcome::Kind::not_started:
            co_return std::unexpected(AppError::internal("pkexec: " + out.error));
        case ElevatedOutcome::Kind::failed:
            break;
    }
    log::warn(kTarget, "virtual microphone install failed", {{"error", log::Display{out.error}}});
    co_return std::unexpected(AppError::internal("driver install failed: " + out.error));
}

}  // namespace qx::desktop
