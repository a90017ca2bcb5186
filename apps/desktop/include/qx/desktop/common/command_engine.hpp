#pragma once

// What the command layer asks of the session engine for its small calling-thread
// commands. The application hands over EngineCommands (over qx::engine::Engine); tests
// hand over a fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/account/account_state.hpp"
#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/audio_backend.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/audio/permission.hpp"
#include "qx/app_error.hpp"
#include "qx/engine/alert.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/session_snapshot.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/start_session_request.hpp"
#include "qx/engine/ui_command.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/model/provider_kind.hpp"
#include "qx/model/settings.hpp"

namespace qx::engine {
class Engine;
}
namespace qx::store {
class Store;
}
namespace qx::account {
class Account;
}
namespace qx::providers {
class CredentialStore;
}

namespace qx::desktop {

class CommandEngine {
public:
    virtual ~CommandEngine() = default;

    // The published state, recent segments and metrics.
    [[nodiscard]] virtual engine::SessionSnapshot snapshot() const = 0;
    // Push-to-talk pressed or released; nothing is published when unchanged.
    virtual void set_push_to_talk(bool pressed) = 0;
    // The original voice's volume, stored as at most 100.
    virtual void set_original_volume(std::uint8_t percent) = 0;
    // The user's overlay choice: shown on request, hidden otherwise (whatever the
    // policy); the overlay is then recomputed.
    virtual void set_overlay_visible(bool visible) = 0;
    // The active alerts in ascending byte order of their ids.
    [[nodiscard]] virtual std::vector<engine::Alert> active_alerts() const = 0;
    // Microphone and system-audio permission.
    [[nodiscard]] virtual audio::PermissionPair permissions() = 0;
    // The platform's accessibility preferences.
    [[nodiscard]] virtual audio::AccessibilityPrefs accessibility_prefs() = 0;
    // Hands a window operation to the shell through the engine's event sink.
    virtual void send_ui(engine::UiCommand command) = 0;
    // The local store the engine works with (the history and glossary commands use the
    // same one).
    [[nodiscard]] virtual std::shared_ptr<store::Store> store() const = 0;
    // The meeting the running session is recording, which nothing may delete meanwhile.
    [[nodiscard]] virtual std::optional<std::string> recorded_meeting_id() const = 0;
    // Reads the glossary again and hands it to a running session; never fails.
    virtual boost::asio::awaitable<void> reload_glossary() = 0;

    // --- the session ---
    // Starts a session; its snapshot, or the engine's error (already running, no meeting, ...).
    virtual boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> start_session(
        engine::StartSessionRequest request) = 0;
    // Ends the running session; "session.not_running" without one.
    virtual boost::asio::awaitable<std::expected<void, AppError>> stop_session() = 0;
    // Pauses (Paused) or resumes (Live) a live or paused session.
    virtual std::expected<void, AppError> set_paused(engine::SessionStatus status) = 0;
    // Replaces the given channel switches; always publishes.
    virtual void set_channel(const engine::ChannelUpdate& update) = 0;
    // A new language pair, restarting a running session on it.
    virtual boost::asio::awaitable<std::expected<void, AppError>> set_languages(LanguagePair languages) = 0;
    // An alert's button: the action, then the alert cleared.
    virtual boost::asio::awaitable<std::expected<void, AppError>> run_alert_action(std::string alert_id,
                                                                                   engine::AlertAction action) = 0;
    // A copy of the published state, taken under the state lock.
    [[nodiscard]] virtual engine::SessionState state() const = 0;
    // The platform audio layer the engine works with (never null for the real engine).
    [[nodiscard]] virtual std::shared_ptr<audio::AudioBackend> audio_backend() const = 0;
    // Lists the meeting applications on the blocking pool and keeps the list as the
    // cached one; the converted audio error, or "internal" when the listing task failed.
    virtual boost::asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> list_meeting_apps() = 0;
    // A copy of the cached list of the last listing.
    [[nodiscard]] virtual std::vector<audio::MeetingApp> meeting_apps() const = 0;
    // A copy of the current settings.
    [[nodiscard]] virtual Settings settings() const = 0;
    // Saves and adopts the settings (announcing them to the pages); the store's error,
    // with nothing changed, when saving fails.
    virtual std::expected<Settings, AppError> update_settings(Settings settings) = 0;
    // Saves and adopts the settings as `change` edits the current ones, on the engine's
    // one write path: a change another writer made meanwhile is kept. Announced like
    // update_settings; the store's error, with nothing changed, when saving fails.
    virtual std::expected<Settings, AppError> edit_settings(const std::function<void(Settings&)>& change) = 0;
    // The credential store the engine reads provider credentials from.
    [[nodiscard]] virtual std::shared_ptr<providers::CredentialStore> credential_store() const = 0;
    // Stores one credential field; "internal" with the store's text when it refuses.
    virtual std::expected<void, AppError> save_credential(ProviderKind kind, std::string_view field,
                                                          std::string_view value) = 0;
    // Signs the account out on this computer: stops a running session, deletes the local
    // meetings and glossary when asked, then signs out. The new account state, or the
    // failure that stopped it before the sign-out.
    virtual boost::asio::awaitable<std::expected<account::AccountState, AppError>> sign_out(
        const account::Account& account, bool delete_local_data) = 0;
};

// The real engine behind the seam.
class EngineCommands final : public CommandEngine {
public:
    explicit EngineCommands(std::shared_ptr<engine::Engine> engine);

    [[nodiscard]] engine::SessionSnapshot snapshot() const override;
    void set_push_to_talk(bool pressed) override;
    void set_original_volume(std::uint8_t percent) override;
    void set_overlay_visible(bool visible) override;
    [[nodiscard]] std::vector<engine::Alert> active_alerts() const override;
    [[nodiscard]] audio::PermissionPair permissions() override;
    [[nodiscard]] audio::AccessibilityPrefs accessibility_prefs() override;
    void send_ui(engine::UiCommand command) override;
    [[nodiscard]] std::shared_ptr<store::Store> store() const override;
    [[nodiscard]] std::optional<std::string> recorded_meeting_id() const override;
    boost::asio::awaitable<void> reload_glossary() override;
    boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> start_session(
        engine::StartSessionRequest request) override;
    boost::asio::awaitable<std::expected<void, AppError>> stop_session() override;
    std::expected<void, AppError> set_paused(engine::SessionStatus status) override;
    void set_channel(const engine::ChannelUpdate& update) override;
    boost::asio::awaitable<std::expected<void, AppError>> set_languages(LanguagePair languages) override;
    boost::asio::awaitable<std::expected<void, AppError>> run_alert_action(std::string alert_id,
                                                                           engine::AlertAction action) override;
    [[nodiscard]] engine::SessionState state() const override;
    [[nodiscard]] std::shared_ptr<audio::AudioBackend> audio_backend() const override;
    boost::asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> list_meeting_apps() override;
    [[nodiscard]] std::vector<audio::MeetingApp> meeting_apps() const override;
    [[nodiscard]] Settings settings() const override;
    std::expected<Settings, AppError> update_settings(Settings settings) override;
    std::expected<Settings, AppError> edit_settings(const std::function<void(Settings&)>& change) override;
    [[nodiscard]] std::shared_ptr<providers::CredentialStore> credential_store() const override;
    std::expected<void, AppError> save_credential(ProviderKind kind, std::string_view field,
                                                  std::string_view value) override;
    boost::asio::awaitable<std::expected<account::AccountState, AppError>> sign_out(const account::Account& account,
                                                                                  bool delete_local_data) override;

private:
    std::shared_ptr<engine::Engine> engine_;
};

}  // namespace qx::desktop
