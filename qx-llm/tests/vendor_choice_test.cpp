/*
 * Tests the vendor choice from a table, then the language names used in the prompt. Each case says
 * which providers have credentials and which vendor, base URL and key must come out; a single test
 * body fills a fake store from it, calls choose_llm_config and compares the configuration. Nothing
 * is sent.
 */
#include "qx/llm/vendor_choice.hpp"

#include <gtest/gtest.h>

#include "qx/llm/polish_prompt.hpp"
#include "qx/testing/fake_credential_store.hpp"

namespace qx::llm {
namespace {

using Fields = providers::ProviderCredentials::Map;

// An unset member leaves that provider out of the store altogether, which is not the same as
// storing it with fields that lack a key.
struct Creds {
    std::optional<Fields> openai, gemini, qwen, seed;
};

// The base URL and key matter only when a vendor is expected, so cases without one leave them at
// their defaults.
struct ChoiceCase {
    const char* name;
    Region region;
    Creds creds;
    std::optional<LlmVendor> vendor;  // none: no polish
    std::string base_url = {};
    std::string key = {};
};

class VendorChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(VendorChoice, FollowsTheRegionsOrder) {
    const auto& c = GetParam();
    qx::testing::FakeCredentialStore store;
    const auto put = [&](ProviderKind kind, const std::optional<Fields>& f) {
        if (f) store.set(kind, *f, providers::CredentialSource::Keychain);
    };
    put(ProviderKind::OpenAi, c.creds.openai);
    put(ProviderKind::Gemini, c.creds.gemini);
    put(ProviderKind::Qwen, c.creds.qwen);
    put(ProviderKind::Seed, c.creds.seed);

    const auto config = choose_llm_config(c.region, store);
    // Fatal on a mismatch, so past the next line both the result and the expected vendor hold a
    // value and may be dereferenced.
    ASSERT_EQ(config.has_value(), c.vendor.has_value());
    if (!config) return;
    EXPECT_EQ(config->vendor, *c.vendor);
    EXPECT_EQ(config->base_url, c.base_url);
    // Compares the exact text, so the blank key of the last case must come through untrimmed.
    EXPECT_EQ(config->api_key.expose(), c.key);
}

const Fields kOpenAi{{"apiKey", "sk-o"}};
const Fields kGemini{{"apiKey", "g-k"}};
const Fields kQwen{{"apiKey", "q-k"}};
// Has no apiKey, so it can influence the order under Auto without ever being a candidate.
const Fields kSeed{{"appId", "a"}, {"accessToken", "t"}};

// The Auto cases form a series: Seed with Qwen gives DashScope, and adding an OpenAI or a Gemini
// key to the same pair moves the choice to that vendor.
INSTANTIATE_TEST_SUITE_P(
    Cases, VendorChoice,
    ::testing::Values(
        ChoiceCase{"nothing", Region::Auto, {}, std::nullopt},
        ChoiceCase{"seed only", Region::Auto, {.seed = kSeed}, std::nullopt},
        ChoiceCase{"auto with seed and qwen prefers dashscope", Region::Auto, {.qwen = kQwen, .seed = kSeed},
                   LlmVendor::DashScopeChina, std::string(kDashScopeChinaBaseUrl), "q-k"},
        ChoiceCase{"auto with an openai key prefers openai", Region::Auto,
                   {.openai = kOpenAi, .qwen = kQwen, .seed = kSeed}, LlmVendor::OpenAi, std::string(kOpenAiBaseUrl),
                   "sk-o"},
        ChoiceCase{"auto with gemini and seed is global", Region::Auto,
                   {.gemini = kGemini, .qwen = kQwen, .seed = kSeed}, LlmVendor::Gemini, std::string(kGeminiBaseUrl),
                   "g-k"},
        ChoiceCase{"global falls back to dashscope", Region::Global, {.qwen = kQwen}, LlmVendor::DashScopeChina,
                   std::string(kDashScopeChinaBaseUrl), "q-k"},
        ChoiceCase{"china prefers dashscope international", Region::China,
                   {.openai = kOpenAi, .qwen = Fields{{"apiKey", "q-i"}, {"region", "intl"}}},
                   LlmVendor::DashScopeIntl, std::string(kDashScopeIntlBaseUrl), "q-i"},
        ChoiceCase{"china falls back to openai with its base url", Region::China,
                   {.openai = Fields{{"apiKey", "sk-o"}, {"baseUrl", "http://127.0.0.1:9/v1"}}, .gemini = kGemini},
                   LlmVendor::OpenAi, "http://127.0.0.1:9/v1", "sk-o"},
        // A managed Qwen account serves realtime, but has no key for the chat endpoint.
        ChoiceCase{"managed qwen has no chat key", Region::China, {.qwen = Fields{{"managed", "1"}}}, std::nullopt},
        // The first candidate is taken even with a blank key; the client's build then refuses it.
        ChoiceCase{"a blank preferred key is still chosen", Region::Global,
                   {.openai = Fields{{"apiKey", " "}}, .gemini = kGemini}, LlmVendor::OpenAi,
                   std::string(kOpenAiBaseUrl), " "}),
    [](const auto& info) {
        // GoogleTest wants parameter names of letters, digits and underscores, each unique in the
        // suite: "seed only" becomes "seed_only". Case names that differ only in spaces or
        // punctuation would collide.
        std::string n = info.param.name;
        // The cast matters because isalnum is undefined for negative char values.
        for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Samples the first and last entries and several between them: a name inserted or dropped in the
// table would shift those after it and show up here.
TEST(PolishPrompt, NamesEveryLanguageInItsTableOrder) {
    EXPECT_EQ(language_english_name(Language::Zh), "Simplified Chinese");
    EXPECT_EQ(language_english_name(Language::Yue), "Cantonese (written)");
    EXPECT_EQ(language_english_name(Language::Nb), "Norwegian Bokmål");
    EXPECT_EQ(language_english_name(Language::Fil), "Filipino");
    EXPECT_EQ(language_english_name(Language::Az), "Azerbaijani");
    EXPECT_EQ(language_english_name(Language::Uk), "Ukrainian");
    // Without a glossary the system message ends with the rules.
    EXPECT_TRUE(polish_system_message(Language::Ja, {}).ends_with("output only the final Japanese sentence, no quotes or notes."));
}

}  // namespace
}  // namespace qx::llm
