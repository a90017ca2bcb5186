/*
 * Turns JSON replies into store values, with a read error handed back as text. A header reply's
 * optional summary goes through the same reader as a summary reply on its own, so both get the
 * same field checks and error-code mapping. Reading does not judge the state: a reply that parses
 * can still fail usable_summary_reply.
 */
#include "qx/sync/summary_reply_json.hpp"

#include "qx/store/summary_state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/account/error_envelope.hpp"
#include "qx/json.hpp"

namespace qx::sync {

std::expected<SummaryReplyJson, std::string> SummaryReplyJson::from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct SummaryReply");
    SummaryReplyJson out;
    out.reply.state = r.get<std::string>("state");
    out.reply.error = r.opt<std::string>("error");
    if (out.reply.error) out.reply.error = account::server_code(*out.reply.error);
    if (const nlohmann::json* summary = r.opt_field("summary")) out.reply.summary = *summary;
    if (const auto& e = r.error()) return std::unexpected(*e);
    return out;
}

std::expected<HeaderReply, std::string> HeaderReply::from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct HeaderReply");
    HeaderReply out;
    const nlohmann::json* summary = r.opt_field("summary");
    // Tested before the pointer, since a null summary alone does not tell an absent field from a
    // failed read.
    if (const auto& e = r.error()) return std::unexpected(*e);
    if (summary != nullptr) {
        auto read = SummaryReplyJson::from_json(*summary);
        if (!read) return std::unexpected(std::move(read.error()));
        out.summary = std::move(read->reply);
    }
    return out;
}

bool usable_summary_reply(const store::SummaryReply& reply) {
    if (!store::parse_summary_state(reply.state)) return false;
    // Only "ready" needs a summary with it.
    return reply.state != "ready" || reply.summary.has_value();
}

}  // namespace qx::sync
