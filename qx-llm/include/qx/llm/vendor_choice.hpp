#pragma once

// Which chat-completions vendor polishes a session's lines, from the provider
// credentials and the region setting:
//   - the region "auto" counts as "china" when Seed has credentials and neither OpenAI
//     nor Gemini has, as "global" otherwise;
//   - candidates: DashScope when the "qwen" credentials hold an apiKey (international
//     when their region is "intl", else China), OpenAI when the "openai" ones do (their
//     baseUrl, when present, replaces the default), Gemini when the "gemini" ones do;
//   - the first candidate in the order DashScope, OpenAI, Gemini ("china") or OpenAI,
//     Gemini, DashScope (otherwise) is taken, whatever its key holds (a blank key then
//     fails the client's build, and the session has no polish).

#include <optional>

#include "qx/llm/llm_config.hpp"
#include "qx/model/region.hpp"
#include "qx/providers/credential_store.hpp"

namespace qx::llm {

// The configuration of the chosen vendor; none when no vendor has a key.
[[nodiscard]] std::optional<LlmConfig> choose_llm_config(Region region, const providers::CredentialStore& credentials);

}  // namespace qx::llm
