#pragma once

// The server's replies about summaries, as the API client decodes them.
//
//   SummaryReplyJson  {"state": text (required), "summary": any JSON (null: none),
//                      "error": text (null: none)}; the reply of POST and GET of a
//                      meeting's summary path.
//   HeaderReply       {"summary": SummaryReplyJson or null}; the reply of the header
//                      upload.
// Unknown keys are ignored; a missing state or a value of the wrong type does not read.
// The server's error code is kept to its first kMaxServerCodeChars characters (it is
// logged and stored). A summary document can be far larger than any other reply of the
// server, so these two replies may be up to kMaxSummaryReplyBytes long.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/store/summary_reply.hpp"

namespace qx::sync {

// The largest reply that carries a summary document, in bytes.
inline constexpr std::uint64_t kMaxSummaryReplyBytes = 8u << 20;

struct SummaryReplyJson {
    static constexpr std::uint64_t kMaxReplyBytes = kMaxSummaryReplyBytes;

    store::SummaryReply reply;

    [[nodiscard]] static std::expected<SummaryReplyJson, std::string> from_json(const nlohmann::json& value);
};

struct HeaderReply {
    static constexpr std::uint64_t kMaxReplyBytes = kMaxSummaryReplyBytes;

    std::optional<store::SummaryReply> summary;

    [[nodiscard]] static std::expected<HeaderReply, std::string> from_json(const nlohmann::json& value);
};

// Whether the store can take a reply's summary state as it stands: a known word, and
// "ready" with its document.
[[nodiscard]] bool usable_summary_reply(const store::SummaryReply& reply);

}  // namespace qx::sync
