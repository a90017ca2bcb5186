#pragma once

// Reading a chat-completions reply: the first choice's message content, and the
// cleaning that turns it into the polished line.
//
//     read_chat_content(R"({"choices":[{"message":{"content":" \"Hi.\" "}}]})")  // " \"Hi.\" "
//     clean_reply(" \"Hi.\" ", "draft")                                         // "Hi."
//     clean_reply("\"\"", "draft")                                              // "draft"

#include <expected>
#include <string>
#include <string_view>

#include "qx/llm/llm_error.hpp"

namespace qx::llm {

// The content of the first choice of a 2xx reply body. The body must be a JSON object
// {"choices": [{"message": {"content": ...}}, ...]} (unknown keys ignored); a body that
// does not parse as one fails with UnexpectedResponse and the parser's text, a reply
// without a choice or whose first choice has no content (null or missing) with
// UnexpectedResponse "no choices".
[[nodiscard]] std::expected<std::string, LlmError> read_chat_content(std::string_view body);

// The polished text: `content` trimmed of white space, of every leading and trailing
// '"', and of white space again; `draft` when nothing is left.
[[nodiscard]] std::string clean_reply(std::string_view content, std::string_view draft);

}  // namespace qx::llm
