#include "qx/llm/chat_reply.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/unicode.hpp"

namespace qx::llm {

namespace {

// The content of one choice: its text, none when null or missing, or the reason the
// choice is not one.
std::expected<std::optional<std::string>, std::string> choice_content(const nlohmann::json& choice) {
    json::Reader r(choice, "struct Choice");
    const nlohmann::json* msg = r.field("message");
    if (!r.ok()) return std::unexpected(*r.error());
    json::Reader m(*msg, "struct ResponseMessage");
    auto content = m.opt<std::string>("content");
    if (!m.ok()) return std::unexpected(*m.error());
    return content;
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

std::expected<std::string, LlmError> read_chat_content(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(LlmError::unexpected(doc.error()));
    json::Reader r(*doc, "struct ChatResponse");
    const nlohmann::json* choices = r.field("choices");
    if (!r.ok()) return std::unexpected(LlmError::unexpected(*r.error()));
    if (!choices->is_array()) return std::unexpected(LlmError::unexpected("invalid type: `choices` is not a sequence"));
    // Every choice must be one, as a typed reader of the whole reply would demand; only
    // the first is used.
    std::optional<std::string> first;
    for (std::size_t i = 0; i < choices->size(); ++i) {
        auto content = choice_content((*choices)[i]);
        if (!content) return std::unexpected(LlmError::unexpected(std::move(content.error())));
        if (i == 0) first = std::move(*content);
    }
    if (!first) return std::unexpected(LlmError::unexpected("no choices"));
    return std::move(*first);
}

std::string clean_reply(std::string_view content, std::string_view draft) {
    const std::string_view cleaned = unicode::trim(trim_quotes(unicode::trim(content)));
    return std::string(cleaned.empty() ? draft : cleaned);
}

}  // namespace qx::llm
