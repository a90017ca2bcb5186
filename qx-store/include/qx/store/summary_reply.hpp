#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qx::store {

// The server's answer about a meeting's summary, as far as the store reads it.
struct SummaryReply {
    std::string state;                   // "none", "pending", "running", "ready", "failed", "skipped"
    std::optional<std::string> error;    // with "failed"
    std::optional<nlohmann::json> summary;  // the summary document, with "ready"
};

}  // namespace qx::store
