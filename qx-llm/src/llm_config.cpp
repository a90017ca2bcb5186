#include "qx/llm/llm_config.hpp"

#include <utility>

namespace qx::llm {

LlmConfig LlmConfig::for_vendor(LlmVendor vendor, Secret api_key) {
    LlmConfig c{.api_key = std::move(api_key), .vendor = vendor};
    switch (vendor) {
        case LlmVendor::OpenAi:
            c.base_url = kOpenAiBaseUrl;
            c.model = kOpenAiDefaultModel;
            break;
        case LlmVendor::DashScopeChina:
            c.base_url = kDashScopeChinaBaseUrl;
            c.model = kDashScopeDefaultModel;
            break;
        case LlmVendor::DashScopeIntl:
            c.base_url = kDashScopeIntlBaseUrl;
            c.model = kDashScopeDefaultModel;
            break;
        case LlmVendor::Gemini:
            c.base_url = kGeminiBaseUrl;
            c.model = kGeminiDefaultModel;
            break;
    }
    return c;
}

}  // namespace qx::llm
