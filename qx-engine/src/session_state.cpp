/*
 * Gives session statuses and provider phases their words and writes the session state as one JSON
 * object. The outer conversion reaches the provider and enum overloads here through the library,
 * so each word is spelled in one place. Optional values that are empty are written as null, which
 * keeps their keys present.
 */
#include "qx/engine/session_state.hpp"

#include <nlohmann/json.hpp>

#include "qx/model/settings.hpp"

namespace qx::engine {

std::string_view session_status_word(SessionStatus status) noexcept {
    switch (status) {
        case SessionStatus::Idle: return "idle";
        case SessionStatus::Starting: return "starting";
        case SessionStatus::Live: return "live";
        case SessionStatus::Paused: return "paused";
        case SessionStatus::Stopping: return "stopping";
        case SessionStatus::Error: return "error";
    }
    // Reached only by a value outside the listed enumerators, which then reads as an error instead
    // of leaving the function without a result.
    return "error";
}

std::string_view provider_phase_word(ProviderPhase phase) noexcept {
    switch (phase) {
        case ProviderPhase::Off: return "off";
        case ProviderPhase::Connecting: return "connecting";
        case ProviderPhase::Streaming: return "streaming";
        case ProviderPhase::Reconnecting: return "reconnecting";
        case ProviderPhase::Failed: return "failed";
    }
    return "failed";
}

// Takes languages, channels and transcript saving from the settings; all other fields keep their
// default values. stop_session assigns the result over the whole state, so the ended session's
// meeting and provider details do not carry over.
SessionState SessionState::idle(const Settings& settings) {
    SessionState s;
    s.languages = settings.languages;
    s.channels = settings.default_channels;
    s.save_transcript = settings.save_transcripts;
    return s;
}

void to_json(nlohmann::ordered_json& j, SessionStatus status) { j = session_status_word(status); }

void to_json(nlohmann::ordered_json& j, ProviderPhase phase) { j = provider_phase_word(phase); }

void to_json(nlohmann::ordered_json& j, const ProviderStatus& status) {
    j = nlohmann::ordered_json::object();
    j["kind"] = channel_word(status.kind);
    j["status"] = status.status;
    // The provider is optional, so its word is looked up only when one is set.
    j["provider"] = status.provider ? nlohmann::ordered_json(provider_kind_word(*status.provider)) : nullptr;
    j["lastError"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nullptr;
}

void to_json(nlohmann::ordered_json& j, const SessionState& state) {
    j = nlohmann::ordered_json::object();
    j["status"] = state.status;
    j["meeting"] = state.meeting ? nlohmann::ordered_json(*state.meeting) : nullptr;
    j["languages"] = state.languages;
    j["channels"] = state.channels;
    j["them"] = state.them;
    j["me"] = state.me;
    j["overlayVisible"] = state.overlay_visible;
    j["saveTranscript"] = state.save_transcript;
    j["startedAtUnixMs"] = state.started_at_unix_ms ? nlohmann::ordered_json(*state.started_at_unix_ms) : nullptr;
    j["lastError"] = state.last_error ? nlohmann::ordered_json(*state.last_error) : nullptr;
}

}  // namespace qx::engine
