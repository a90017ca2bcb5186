#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/app_error.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/model/channel.hpp"
#include "qx/model/channel_state.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/model/provider_kind.hpp"

namespace qx {
struct Settings;
}

namespace qx::engine {

// Where the session is. Written as the lower-case word. The engine's operations use
// the first five; Error is part of the published vocabulary only.
enum class SessionStatus : std::uint8_t { Idle = 0, Starting = 1, Live = 2, Paused = 3, Stopping = 4, Error = 5 };

// The state of one direction's provider connection, written as the word.
enum class ProviderPhase : std::uint8_t { Off = 0, Connecting = 1, Streaming = 2, Reconnecting = 3, Failed = 4 };

[[nodiscard]] std::string_view session_status_word(SessionStatus status) noexcept;
[[nodiscard]] std::string_view provider_phase_word(ProviderPhase phase) noexcept;

// One direction's provider status. JSON keys in this order: kind, status, provider,
// lastError (the last two null when absent).
struct ProviderStatus {
    Channel kind = Channel::Them;                // fixed per slot
    ProviderPhase status = ProviderPhase::Off;   // reported by the stream task
    std::optional<ProviderKind> provider;        // the provider in use
    std::optional<AppError> last_error;          // the last provider error
    // Whether that provider connects with credentials the account issues (not published:
    // it decides what a failure's alert offers).
    bool managed_credentials = false;

    // {kind, off, no provider, no error}.
    [[nodiscard]] static ProviderStatus off(Channel kind) { return ProviderStatus{kind, ProviderPhase::Off, {}, {}}; }

    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

// The whole published state of the engine. JSON keys in this order: status, meeting,
// languages, channels, them, me, overlayVisible, saveTranscript, startedAtUnixMs,
// lastError.
struct SessionState {
    SessionStatus status = SessionStatus::Idle;
    std::optional<audio::MeetingApp> meeting;  // the session's meeting application
    LanguagePair languages;
    ChannelState channels;  // one record for the whole session
    ProviderStatus them = ProviderStatus::off(Channel::Them);
    ProviderStatus me = ProviderStatus::off(Channel::Me);
    bool overlay_visible = false;                   // result of the overlay rule
    bool save_transcript = false;                   // the session is recorded as a meeting
    std::optional<std::int64_t> started_at_unix_ms;  // wall-clock start of the live session
    std::optional<AppError> last_error;             // why the last start failed

    // The idle state: languages, channels (defaultChannels) and saveTranscript
    // (saveTranscripts) from the settings, both directions off, nothing else.
    [[nodiscard]] static SessionState idle(const Settings& settings);

    friend bool operator==(const SessionState&, const SessionState&) = default;
};

void to_json(nlohmann::ordered_json& j, SessionStatus status);
void to_json(nlohmann::ordered_json& j, ProviderPhase phase);
void to_json(nlohmann::ordered_json& j, const ProviderStatus& status);
void to_json(nlohmann::ordered_json& j, const SessionState& state);

}  // namespace qx::engine
