#pragma once

// A base for the tests' fake engines: the engine calls a fake does not care about
// answer as an idle engine without audio, account or settings changes would. Session
// starts are refused; the other session calls do nothing and succeed.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/desktop/common/command_engine.hpp"

namespace qx::desktop::test {

class EngineStub : public CommandEngine {
public:
    engine::SessionState state() const override { return {}; }
    std::optional<std::string> recorded_meeting_id() const override { return recording; }
    std::shared_ptr<audio::AudioBackend> audio_backend() const override { return nullptr; }
    boost::asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> list_meeting_apps() override {
        co_return std::vector<audio::MeetingApp>{};
    }
    std::vector<audio::MeetingApp> meeting_apps() const override { return {}; }
    Settings settings() const override { return Settings::defaults(); }
    std::expected<Settings, AppError> update_settings(Settings settings) override { return settings; }
    std::expected<Settings, AppError> edit_settings(const std::function<void(Settings&)>& change) override {
        Settings edited = settings();
        change(edited);
        return update_settings(std::move(edited));
    }
    std::shared_ptr<providers::CredentialStore> credential_store() const override { return nullptr; }
    std::expected<void, AppError> save_credential(ProviderKind, std::string_view, std::string_view) override {
        return {};
    }
    boost::asio::awaitable<std::expected<account::AccountState, AppError>> sign_out(const account::Account&,
                                                                                  bool) override {
        co_return std::unexpected(AppError::internal("no sign-out here"));
    }

    boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> start_session(
        engine::StartSessionRequest) override {
        co_return std::unexpected(AppError::internal("no session here"));
    }
    boost::asio::awaitable<std::expected<void, AppError>> stop_session() override { co_return Done(); }
    std::expected<void, AppError> set_paused(engine::SessionStatus) override { return {}; }
    void set_channel(const engine::ChannelUpdate&) override {}
    boost::asio::awaitable<std::expected<void, AppError>> set_languages(LanguagePair) override { co_return Done(); }
    boost::asio::awaitable<std::expected<void, AppError>> run_alert_action(std::string, engine::AlertAction) override {
        co_return Done();
    }

    std::optional<std::string> recording;  // the meeting a session records, if any

private:
    using Done = std::expected<void, AppError>;
};

// An EngineStub that also answers the small calls quietly: `snap` as the snapshot,
// nothing recorded, no store. Fakes override the calls their test watches.
class QuietEngine : public EngineStub {
public:
    engine::SessionSnapshot snapshot() const override { return snap; }
    void set_push_to_talk(bool) override {}
    void set_original_volume(std::uint8_t) override {}
    void set_overlay_visible(bool) override {}
    std::vector<engine::Alert> active_alerts() const override { return {}; }
    audio::PermissionPair permissions() override { return {}; }
    audio::AccessibilityPrefs accessibility_prefs() override { return {}; }
    void send_ui(engine::UiCommand) override {}
    std::shared_ptr<store::Store> store() const override { return nullptr; }
    boost::asio::awaitable<void> reload_glossary() override { co_return; }

    engine::SessionSnapshot snap;  // what snapshot() answers
};

}  // namespace qx::desktop::test
