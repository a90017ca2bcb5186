#pragma once

// The virtual-microphone plug-in: whether it is installed and current, and installing
// the copy the application carries. Two commands use it:
//
//     get_driver_status    -> {"installedVersion","bundledVersion","needsReinstall"}
//     install_virtual_mic  (prompt) -> true (installed) or false (the user cancelled)
//
// The installed plug-in is "{plugin_dir}/QXVirtualMic.driver"; the carried one is the
// folder "{resources}/drivers/QXVirtualMic.driver" (no other name); the installer script is
// "{resources}/install-virtual-mic.sh". Versions come from each bundle's Info.plist
// (CFBundleVersion) and compare as dotted numbers (version_compare.hpp).
//
// Installing runs "/bin/sh {script} {bundle} {plugin_dir} {digest}" with administrator
// rights through an ElevatedRunner (pkexec in the application), each one argument, never
// a shell command line. Before that the carried bundle's digest and the script's must
// equal the ones the build recorded, and only one install runs at a time; the script,
// as root, copies the bundle into a staging folder of its own and checks the digest
// again on that copy, which is what it installs. Every call looks at the disk again;
// file work and the child process run on the blocking pool.
//
//     auto installer = std::make_shared<DriverInstaller>(DriverConfig{
//         .plugin_dir = kDefaultPluginDir, .resources = [] { return layout.resources(); },
//         .expected_digest = kCarriedDriverDigest, .expected_script_digest = kDriverScriptDigest,
//         .runner = std::make_shared<PkexecRunner>()});
//     install_driver_commands(dispatcher, installer);  // commands/driver_commands.hpp

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "qx/app_error.hpp"
#include "qx/desktop/common/child_process.hpp"

#ifndef QX_VMIC_PLUGIN_DIR
// The system's plug-in folder of this build (a build setting).
#define QX_VMIC_PLUGIN_DIR "/usr/local/lib/Plug-Ins/HAL"
#endif

namespace qx::desktop {

inline constexpr const char* kDefaultPluginDir = QX_VMIC_PLUGIN_DIR;

// The reply of get_driver_status.
struct DriverStatus {
    std::optional<std::string> installed_version;  // "0" when installed without a readable version
    std::optional<std::string> bundled_version;
    bool needs_reinstall = false;
    friend bool operator==(const DriverStatus&, const DriverStatus&) = default;
};
void to_json(nlohmann::ordered_json& j, const DriverStatus& s);

// How an elevated run ended.
struct ElevatedOutcome {
    enum class Kind { done, cancelled, failed, not_started };
    Kind kind = Kind::failed;
    std::string error;  // standard error (failed) or why it did not start (not_started)
};

// Runs a command with administrator rights after the user has authenticated.
class ElevatedRunner {
public:
    virtual ~ElevatedRunner() = default;
    // `argv[0]` is an absolute program path; `input` is the command's standard input.
    // `prompt` is the page's text for the authentication dialog, handed over as data.
    // Blocking.
    virtual ElevatedOutcome run(const std::vector<std::string>& argv, const std::string& input,
                                const std::string& prompt) = 0;
};

// pkexec: the polkit agent asks for an administrator's password, then the command runs
// as root. pkexec's own dialog text comes from polkit; the prompt is not passed on.
class PkexecRunner final : public ElevatedRunner {
public:
    explicit PkexecRunner(std::string pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}
    ElevatedOutcome run(const std::vector<std::string>& argv, const std::string& input,
                        const std::string& prompt) override;

private:
    std::string pkexec_;
};

// pkexec's status when the authentication dialog was dismissed. The installer script
// keeps its own failures to other statuses (1, 2, 3), so the two are never confused.
inline constexpr int kPkexecDismissed = 126;

// pkexec's ending: status 0 done; 126 (the authentication dialog was dismissed) cancelled;
// any other ending failed with the trimmed standard error.
[[nodiscard]] ElevatedOutcome pkexec_outcome(const ChildResult& r);

struct DriverConfig {
    // The system's plug-in folder; the installed plug-in is "{plugin_dir}/QXVirtualMic.driver".
    std::filesystem::path plugin_dir = kDefaultPluginDir;
    // The application's resource folder, or the reason it cannot be resolved.
    std::function<std::expected<std::filesystem::path, std::string>()> resources;
    // The carried bundle's digest as the build recorded it (bundle_digest.hpp).
    std::string expected_digest;
    // The installer script's SHA-256 (lower-case hex) as the build recorded it.
    std::string expected_script_digest;
    std::shared_ptr<ElevatedRunner> runner;
};

class DriverInstaller {
public:
    explicit DriverInstaller(DriverConfig config) : config_(std::move(config)) {}

    // The body of get_driver_status; every failure folds into the reply.
    boost::asio::awaitable<DriverStatus> status() const;
    // The body of install_virtual_mic.
    boost::asio::awaitable<std::expected<bool, AppError>> install(std::string prompt);

    [[nodiscard]] const DriverConfig& config() const { return config_; }

private:
    DriverConfig config_;
    std::atomic<bool> installing_{false};  // an install runs
};

// The carried plug-in in `drivers`: the folder named exactly QXVirtualMic.driver (links
// followed); "audio.driver_missing" when there is none. A bundle under any other name is
// not the plug-in, which the install puts in place under its own name.
[[nodiscard]] std::expected<std::filesystem::path, AppError> driver_resources(const std::filesystem::path& drivers);

}  // namespace qx::desktop
