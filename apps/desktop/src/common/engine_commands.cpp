/*
 * Forwards desktop commands to one shared engine, so session, settings, alert and overlay state is
 * read and changed there through engine_. Plain calls return the engine's answer directly, while
 * the awaitable ones suspend until the engine's own coroutine finishes and then hand on its
 * result. Two paths do more than forward: overlay visibility sets a pair of flags before a
 * refresh, and sign-out passes the engine to the account code along with an account handle.
 */
#include <utility>

#include "qx/desktop/common/command_engine.hpp"
#include "qx/account/account.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::desktop {

// Takes a share in the engine's ownership. The pointer must not be null, since the methods
// dereference it without checking.
EngineCommands::EngineCommands(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

engine::SessionSnapshot EngineCommands::snapshot() const { return engine_->snapshot(); }

void EngineCommands::set_push_to_talk(bool pressed) { engine_->set_push_to_talk(pressed); }

void EngineCommands::set_original_volume(std::uint8_t percent) { engine_->set_original_volume(percent); }

void EngineCommands::set_overlay_visible(bool visible) {
    // The user's choice both ways: asking to hide keeps the overlay hidden even where
    // the policy would show it on its own.
    engine_->with_overlay_flags([&](engine::OverlayFlags& flags) {
        // The two flags are written as opposites in one callback: true gives requested=true and
        // suppressed=false, false gives the reverse. Clearing the request alone would not record a
        // wish to stay hidden.
        flags.overlay_requested = visible;
        flags.overlay_suppressed = !visible;
    });
    // Comes after the flag update so that the refresh works from the new choice.
    engine_->refresh_overlay();
}

std::vector<engine::Alert> EngineCommands::active_alerts() const { return engine_->active_alerts(); }

audio::PermissionPair EngineCommands::permissions() { return engine_->permissions(); }

audio::AccessibilityPrefs EngineCommands::accessibility_prefs() { return engine_->backend()->accessibility_prefs(); }

// Wraps the command as a Ui event and emits it into the engine's sink; the caller gets no result
// back.
void EngineCommands::send_ui(engine::UiCommand command) { engine_->sink().emit(engine::UiEvent::Ui{std::move(command)}); }

}  // namespace qx::desktop

namespace qx::desktop {

std::shared_ptr<store::Store> EngineCommands::store() const { return engine_->store(); }

std::optional<std::string> EngineCommands::recorded_meeting_id() const { return engine_->recorded_meeting_id(); }

boost::asio::awaitable<void> EngineCommands::reload_glossary() { co_await engine_->reload_glossary(); }

}  // namespace qx::desktop

namespace qx::desktop {

// The request is taken by value so that it lives in the coroutine frame, as the body starts only
// once awaited. This object must also outlive the wait, because engine_ is reached through it.
boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> EngineCommands::start_session(
    engine::StartSessionRequest request) {
    co_return co_await engine_->start_session(std::move(request));
}

boost::asio::awaitable<std::expected<void, AppError>> EngineCommands::stop_session() {
    co_return co_await engine_->stop_session();
}

std::expected<void, AppError> EngineCommands::set_paused(engine::SessionStatus status) {
    return engine_->set_paused(status);
}

void EngineCommands::set_channel(const engine::ChannelUpdate& update) { engine_->set_channel(update); }

boost::asio::awaitable<std::expected<void, AppError>> EngineCommands::set_languages(LanguagePair languages) {
    co_return co_await engine_->set_languages(languages);
}

boost::asio::awaitable<std::expected<void, AppError>> EngineCommands::run_alert_action(std::string alert_id,
                                                                                       engine::AlertAction action) {
    co_return co_await engine_->run_alert_action(std::move(alert_id), action);
}

engine::SessionState EngineCommands::state() const { return engine_->state(); }

std::shared_ptr<audio::AudioBackend> EngineCommands::audio_backend() const { return engine_->backend(); }

boost::asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> EngineCommands::list_meeting_apps() {
    co_return co_await engine_->list_meeting_apps();
}

std::vector<audio::MeetingApp> EngineCommands::meeting_apps() const { return engine_->meeting_apps(); }

}  // namespace qx::desktop

namespace qx::desktop {

Settings EngineCommands::settings() const { return engine_->settings(); }

std::expected<Settings, AppError> EngineCommands::update_settings(Settings settings) {
    return engine_->update_settings(std::move(settings));
}

// Takes a function that modifies the settings in place, where update_settings takes a complete
// Settings value.
std::expected<Settings, AppError> EngineCommands::edit_settings(const std::function<void(Settings&)>& change) {
    return engine_->edit_settings(change);
}

std::shared_ptr<providers::CredentialStore> EngineCommands::credential_store() const {
    return engine_->credentials();
}

std::expected<void, AppError> EngineCommands::save_credential(ProviderKind kind, std::string_view field,
                                                              std::string_view value) {
    return engine_->save_credential(kind, field, value);
}

boost::asio::awaitable<std::expected<account::AccountState, AppError>> EngineCommands::sign_out(
    const account::Account& account, bool delete_local_data) {
    // A local, non-const copy stays in the coroutine frame across the suspension below. The
    // caller's account must remain valid until the body starts and this copy is made.
    account::Account handle = account;
    account::SignOutRequest request{.delete_local_data = delete_local_data};
    co_return co_await account::sign_out(handle, *engine_, request);
}

}  // namespace qx::desktop
