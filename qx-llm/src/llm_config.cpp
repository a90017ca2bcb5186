/*
 * Fills a configuration from a constant table of vendor defaults.
 */
#include "qx/llm/llm_config.hpp"

#include <array>
#include <utility>

namespace qx::llm {

namespace {

struct VendorDefaults {
    std::string_view base_url;
    std::string_view model;
};

// Indexed by LlmVendor.
constexpr std::array<VendorDefaults, 4> kDefaults = {{
    {kOpenAiBaseUrl, kOpenAiDefaultModel},
    {kDashScopeChinaBaseUrl, kDashScopeDefaultModel},
    {kDashScopeIntlBaseUrl, kDashScopeDefaultModel},
    {kGeminiBaseUrl, kGeminiDefaultModel},
}};

}  // namespace

LlmConfig LlmConfig::for_vendor(LlmVendor vendor, Secret api_key) {
    // The enum value is the row number: DashScopeIntl is 2, the third row. A value past the table
    // makes at() throw.
    const VendorDefaults& d = kDefaults.at(static_cast<std::size_t>(vendor));
    // The timeout is left out and so keeps its 20 s member default.
    return LlmConfig{.base_url = std::string(d.base_url),
                     .model = std::string(d.model),
                     .api_key = std::move(api_key),
                     .vendor = vendor};
}

}  // namespace qx::llm
