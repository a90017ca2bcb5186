#pragma once

// The shell's update policy around an UpdateFacility: where and how often to ask, the
// published UpdateState, downloading at once with progress, holding the verified
// package until it is installed (on request, or while the application quits), and the
// mandatory flag that start_session reads.
//
//     // The server's base URL: account::site_url(), the built-in site (development
//     // builds: QX_SITE_URL when it is set), so that a blank QX_UPDATE_ENDPOINT asks
//     // the server the account talks to.
//     auto updater = Updater::create({.endpoint = updater_endpoint(getenv("QX_UPDATE_ENDPOINT"), account.site()),
//                                     .current_version = "0.1.9", .device_id = update_device_id(hw),
//                                     .facility = facility, .emit = emit_to_windows});
//     dispatcher.states().manage(ManagedState::Updater, updater);
//     dispatcher.states().manage_update_gate(updater);   // start_session asks it
//     install_updater_commands(dispatcher);        // commands/updater_commands.hpp
//     updater->start_loop(runtime);                 // first check after 20 s, then 21600 s after each
//     ...
//
// A version that was refused at install or rolled back after its relaunch is skipped:
// a check that finds it downloads nothing and reports "upToDate" with `skipped` saying
// which version and why; a later version is offered as usual. Only a failure that would
// come again skips it at once; one that may pass (its check or its first start ended
// from outside, its check out of time or not started at all) leaves it offered until
// the kTriesBeforeSkip-th (skipped_versions.hpp).
//
// Locks: `check_lock_` (an AsyncMutex) is held by a check and handed to the download it
// starts, which releases it at its end; so checks never overlap each other or a
// download. `state_mutex_` and `pending_mutex_` are short locks, taken one at a time,
// never across a wait; copies of the state are emitted after the lock is released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/app_error.hpp"
#include "qx/desktop/update/update_facility.hpp"
#include "qx/desktop/update/update_gate.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/update_state.hpp"
#include "qx/rt/async_mutex.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::desktop {

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(20);
inline constexpr auto kCheckInterval = std::chrono::seconds(21600);
inline constexpr auto kCheckTimeout = std::chrono::seconds(30);
// The smallest progress step published, in percentage points.
inline constexpr unsigned kProgressStep = 5;

// The endpoint: QX_UPDATE_ENDPOINT's value when it is valid UTF-8 and not blank (trimmed),
// else the server's base URL followed by "/api/v1/app/update", else none (updates off).
[[nodiscard]] std::optional<std::string> updater_endpoint(const char* env_value,
                                                          std::optional<std::string_view> server_base);

// 32 lower-case hex characters: the first 16 bytes of SHA-256("update|" + hardware id);
// empty when the hardware id is empty.
[[nodiscard]] std::string update_device_id(std::string_view hardware_id);

// The URL handed to the facility: the endpoint without query and fragment, then
// "?target={{target}}&arch={{arch}}&version={{current_version}}", then "&" and the
// endpoint's own query with "device" and "locale" appended. "update.failed" with
// "update endpoint: ..." when the endpoint is not a URL.
[[nodiscard]] std::expected<std::string, AppError> build_check_url(std::string_view endpoint,
                                                                  std::string_view device_id,
                                                                  const std::optional<std::string>& ui_language);

// A facility failure as the user interface reports it: "update.network", "update.failed",
// "update.unsupported_layout" when the installed application may not be replaced, or
// "update.invalid" when the package's tree could not start.
[[nodiscard]] AppError update_error_code(const FacilityError& e);

// The progress rule: the percentage to publish after `received` of `total` bytes, or
// nullopt when it is not at least kProgressStep above `last_published` (the sum
// saturating at 255) or there is no total above 0.
[[nodiscard]] std::optional<std::uint8_t> progress_to_publish(std::uint64_t received,
                                                              std::optional<std::uint64_t> total,
                                                              std::uint8_t last_published);

struct UpdaterOptions {
    std::optional<std::string> endpoint;  // none: updates are off
    std::string current_version;
    std::string device_id;
    std::shared_ptr<UpdateFacility> facility;
    // Delivers "update:state" to every window; the failure's text when it cannot.
    std::function<std::expected<void, std::string>(std::string_view event, const std::string& payload)> emit;
    // The interface language from the engine's settings, when an engine is there.
    std::function<std::optional<std::string>()> ui_language;
    rt::RuntimeClock* clock = nullptr;  // nullptr: the steady runtime clock
    // The versions not to download or offer again; a refused install adds its version.
    // nullptr: none are remembered.
    std::shared_ptr<SkippedVersions> skipped;
};

class Updater : public UpdateGate, public std::enable_shared_from_this<Updater> {
public:
    [[nodiscard]] static std::shared_ptr<Updater> create(UpdaterOptions options);

    // A copy of the published state (also what start_session's mandatory check reads).
    [[nodiscard]] UpdateState state() const;
    // The gate that start_session and the toggle hotkey ask: the published state offers
    // a mandatory update.
    [[nodiscard]] bool mandatory_update_pending() const override { return state().mandatory_pending(); }
    // Whether a verified package waits to be installed.
    [[nodiscard]] bool has_pending() const;

    // Logs that updates are off, or spawns the check loop on `ex` (it never ends).
    void start_loop(boost::asio::any_io_executor ex);
    // Asks the endpoint; starts the download of a newer version without waiting for it.
    boost::asio::awaitable<std::expected<UpdateState, AppError>> check_for_update();
    // The body of check_for_updates: a check, then the state, never an error.
    boost::asio::awaitable<UpdateState> check_for_updates();
    // The body of install_update. `session_active`: a session is starting, live, paused
    // or stopping. On success the relaunch has been requested.
    boost::asio::awaitable<std::expected<void, AppError>> install_update(bool session_active);
    // Installs a waiting package while the application quits; logs the outcome.
    boost::asio::awaitable<void> install_pending_update();

    explicit Updater(UpdaterOptions options);

private:
    struct PendingUpdate {
        UpdateDescription update;
        DownloadedPackage package;
    };

    boost::asio::awaitable<void> loop();
    // Downloads and verifies `update` while holding the check lock, then releases it.
    static boost::asio::awaitable<void> download_task(std::shared_ptr<Updater> self, UpdateDescription update,
                                                      rt::AsyncMutex::Guard held);
    boost::asio::awaitable<std::expected<void, FacilityError>> run_install(PendingUpdate pending);
    // A package that could not start (update.invalid): its version is remembered as
    // skipped, and the state says so and why.
    // One that may pass on a later try (FacilityError::may_pass_again) is skipped only at
    // the kTriesBeforeSkip-th: until then it fails as update.failed and is offered again.
    // The error as the state shows it.
    AppError refused(const std::string& version, const FacilityError& e);
    std::optional<PendingUpdate> take_pending();
    void set_pending(std::optional<PendingUpdate> next);
    // Changes the state under its lock, then emits the copy.
    template <class Fn>
    UpdateState change(Fn&& fn);
    void emit(const UpdateState& copy);
    [[nodiscard]] std::uint64_t now_unix_ms() const;

    UpdaterOptions options_;
    rt::RuntimeClock& clock_;
    rt::AsyncMutex check_lock_;
    mutable std::mutex state_mutex_;
    UpdateState state_;  // guarded by state_mutex_
    mutable std::mutex pending_mutex_;
    std::optional<PendingUpdate> pending_;  // guarded by pending_mutex_
};

}  // namespace qx::desktop
