#pragma once

// The text the model is given for one subtitle line: a system message naming the
// target language (and the glossary, when there is one), the earlier lines of the
// stream as user/assistant turns, and the line itself with its draft. The body keeps
// its keys in a fixed order: model, messages, temperature, max_tokens and, for OpenAI
// only, reasoning_effort.
//
//     chat_request_body(request, "gpt-6-luna", LlmVendor::OpenAi)
//     // {"model":"gpt-6-luna","messages":[{"role":"system","content":"..."},
//     //  {"role":"user","content":"Source: ...\nDraft: ..."}],"temperature":0.2,
//     //  "max_tokens":300,"reasoning_effort":"none"}

#include <string>
#include <string_view>
#include <vector>

#include "qx/llm/llm_vendor.hpp"
#include "qx/llm/polish_request.hpp"
#include "qx/model/language.hpp"

namespace qx::llm {

// The English name the prompt uses for a language ("German", "Cantonese (written)");
// "the target language" for a value without a code.
[[nodiscard]] std::string_view language_english_name(Language lang) noexcept;

// The system message: the interpreter's instructions for `target`, then the glossary
// lines when `glossary` is not empty.
[[nodiscard]] std::string polish_system_message(Language target, const std::vector<PolishTerm>& glossary);

// The compact JSON body of the chat-completions request for `request`.
[[nodiscard]] std::string chat_request_body(const PolishRequest& request, std::string_view model, LlmVendor vendor);

}  // namespace qx::llm
