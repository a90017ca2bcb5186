#pragma once

// Where and how the polish asks its language model: the endpoint base (the client
// appends "/chat/completions"), the model, the bearer key, the vendor and the limit of
// one whole request.
//
//     auto config = qx::llm::LlmConfig::for_vendor(LlmVendor::Gemini, Secret(key));
//     config.model = "my-model";                       // an override, when one is set

#include <chrono>
#include <string>

#include "qx/llm/llm_vendor.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/secret.hpp"

namespace qx::llm {

// The limit of one chat-completions request, from the connect to the reply's last byte.
inline constexpr std::chrono::seconds kLlmRequestTimeout{20};

// Vendor defaults, held in this one place.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDashScopeChinaBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kDashScopeIntlBaseUrl = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-6-luna";
inline constexpr std::string_view kDashScopeDefaultModel = "qwen3.7-flash";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-3.5-flash";

struct LlmConfig {
    std::string base_url;  // the endpoint base; trailing slashes are ignored
    std::string model;
    Secret api_key;        // sent as "Authorization: Bearer {key}"
    LlmVendor vendor = LlmVendor::OpenAi;
    rt::Duration timeout = kLlmRequestTimeout;  // the whole request

    // The vendor's base URL and default model, with this key and the 20 s limit.
    [[nodiscard]] static LlmConfig for_vendor(LlmVendor vendor, Secret api_key);
};

}  // namespace qx::llm
