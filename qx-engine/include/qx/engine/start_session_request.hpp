#pragma once

#include <optional>
#include <string>

#include "qx/model/channel_state.hpp"
#include "qx/model/language_pair.hpp"

namespace qx::engine {

// What the command layer asks of a session start. The meeting application is named by
// its bundle identifier, by "pid:" and a process id, or not at all (the engine picks
// the application in a call, else the one producing audio).
struct StartSessionRequest {
    LanguagePair languages;
    ChannelState channels;
    bool save_transcript = false;
    std::optional<std::string> meeting_bundle_id;

    friend bool operator==(const StartSessionRequest&, const StartSessionRequest&) = default;
};

struct SessionState;

// The request that starts the published session again: its meeting application by the
// bundle identifier it resolved to (none without one), its languages, channels and
// saveTranscript as they are.
[[nodiscard]] StartSessionRequest restart_request(const SessionState& state);

}  // namespace qx::engine
