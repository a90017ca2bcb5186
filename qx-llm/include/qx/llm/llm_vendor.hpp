#pragma once

#include <cstdint>
#include <string_view>

namespace qx::llm {

// The vendor of an OpenAI-compatible chat-completions endpoint. The two regions of
// DashScope are separate vendors: they have different hosts and keys.
enum class LlmVendor : std::uint8_t { OpenAi, DashScopeChina, DashScopeIntl, Gemini };

// "openai", "dashscope-china", "dashscope-intl", "gemini" (for logs and tests).
[[nodiscard]] constexpr std::string_view llm_vendor_word(LlmVendor v) noexcept {
    switch (v) {
        case LlmVendor::OpenAi: return "openai";
        case LlmVendor::DashScopeChina: return "dashscope-china";
        case LlmVendor::DashScopeIntl: return "dashscope-intl";
        case LlmVendor::Gemini: return "gemini";
    }
    return "openai";
}

}  // namespace qx::llm
