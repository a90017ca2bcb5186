#pragma once

// The session events the fake Qwen services send, on a WebSocket or a data channel alike.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::testing::detail {

// "session.created" / "session.updated" with a session object carrying `id` (an empty
// object when `id` is empty).
inline std::string qwen_session_event(std::string_view type, const std::string& id) {
    nlohmann::json j{{"type", type}};
    if (!id.empty()) {
        j["session"] = {{"id", id}, {"model", "qwen3.8-livetranslate-flash-realtime"}};
    } else {
        j["session"] = nlohmann::json::object();
    }
    return j.dump();
}

}  // namespace qx::testing::detail
