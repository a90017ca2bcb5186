#pragma once

// Readers of the typed command arguments (the records, enumerations and numbers that
// the pages send), all by the rules of arg_reader.hpp. Each takes a borrowed JSON
// value and returns the value or the text of the first problem; none keeps state.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/audio/permission.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/start_session_request.hpp"
#include "qx/engine/ui_command.hpp"
#include "qx/model/provider_kind.hpp"
#include "qx/model/settings.hpp"

namespace qx::desktop {

// One credential field to save: the provider, the field's name ("apiKey", ...) and
// its value. The reader accepts any field name; the credential store decides.
struct ProviderCredentialInput {
    ProviderKind id = ProviderKind::OpenAi;
    std::string field;
    std::string value;

    friend bool operator==(const ProviderCredentialInput&, const ProviderCredentialInput&) = default;
};

// Signing out, optionally deleting the local data of the account.
struct SignOutRequest {
    bool delete_local_data = false;

    friend bool operator==(const SignOutRequest&, const SignOutRequest&) = default;
};

template <class T>
using ArgResult = std::expected<T, std::string>;

[[nodiscard]] ArgResult<Language> read_language(const nlohmann::json& value);  // never Auto
[[nodiscard]] ArgResult<SpeakMode> read_speak_mode(const nlohmann::json& value);
[[nodiscard]] ArgResult<ProviderKind> read_provider_kind(const nlohmann::json& value);
[[nodiscard]] ArgResult<audio::PermissionKind> read_permission_kind(const nlohmann::json& value);
[[nodiscard]] ArgResult<engine::AccountPage> read_account_page(const nlohmann::json& value);

[[nodiscard]] ArgResult<LanguagePair> read_language_pair(const nlohmann::json& value);
[[nodiscard]] ArgResult<ChannelState> read_channel_state(const nlohmann::json& value);
[[nodiscard]] ArgResult<OverlaySettings> read_overlay_settings(const nlohmann::json& value);
[[nodiscard]] ArgResult<Hotkeys> read_hotkeys(const nlohmann::json& value);
[[nodiscard]] ArgResult<Settings> read_settings(const nlohmann::json& value);
[[nodiscard]] ArgResult<ProviderCredentialInput> read_provider_credential_input(const nlohmann::json& value);
[[nodiscard]] ArgResult<engine::StartSessionRequest> read_start_session_request(const nlohmann::json& value);
[[nodiscard]] ArgResult<engine::ChannelUpdate> read_channel_update(const nlohmann::json& value);
[[nodiscard]] ArgResult<SignOutRequest> read_sign_out_request(const nlohmann::json& value);

}  // namespace qx::desktop
