#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qx::audio {

// One detected meeting application. JSON keys in this order: bundleId, name, pid,
// inCall, callStartedAtUnixMs, isBrowser, producingAudio (absent values as null).
struct MeetingApp {
    std::string bundle_id;                                // the application's bundle identifier
    std::string name;                                     // the name shown to the user
    std::optional<std::int32_t> pid;                      // absent when no process could be named
    bool in_call = false;                                 // the application is in a call
    std::optional<std::uint64_t> call_started_at_unix_ms;  // first seen in its current call, Unix ms
    bool is_browser = false;                              // the application is a web browser
    bool producing_audio = false;                         // the application is playing audio

    friend bool operator==(const MeetingApp&, const MeetingApp&) = default;
};

void to_json(nlohmann::ordered_json& j, const MeetingApp& app);

}  // namespace qx::audio
