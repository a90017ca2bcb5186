// The provider objects the factory builds: their capabilities, language rules, printed
// forms and (until their transports exist) their connect.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/providers/gemini/gemini_provider.hpp"
#include "qx/providers/mock_provider.hpp"
#include "qx/providers/openai/openai_provider.hpp"
#include "qx/providers/provider_factory.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/seed/seed_provider.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_managed_credentials.hpp"

namespace qx::providers {
namespace {

namespace asio = boost::asio;
using K = ProviderKind;
using std::chrono::seconds;

constexpr auto Auto = Language::Auto;

std::shared_ptr<Provider> build(K kind, ProviderCredentials::Map creds, const NetConfig& net = {}) {
    auto built = build_provider(kind, ProviderCredentials(std::move(creds)), net);
    EXPECT_TRUE(built) << provider_kind_word(kind);
    return built ? *built : nullptr;
}

TEST(ProviderObjectsTest, Capabilities) {
    struct Row {
        K kind;
        ProviderCredentials::Map creds;
        ProviderCapabilities caps;
    };
    constexpr std::array<bool, 3> all{true, true, true};
    constexpr std::array<bool, 3> first_two{true, true, false};
    const Row rows[] = {
        {K::OpenAi, {{"apiKey", "k"}}, {seconds(3600), 24000, 24000, true, true, std::nullopt, first_two}},
        {K::Gemini, {{"apiKey", "k"}}, {std::nullopt, 16000, 24000, true, false, std::nullopt, first_two, true}},
        {K::Qwen, {{"apiKey", "k"}}, {seconds(600), 16000, 24000, true, true, 1000, all}},
        {K::Qwen, {{"apiKey", "k"}, {"managed", "1"}}, {seconds(3600), 16000, 24000, true, true, 1000, all}},
        {K::Seed, {{"apiKey", "k"}}, {std::nullopt, 16000, 24000, true, true, 1000, first_two}},
        {K::Mock, {}, {std::nullopt, 16000, 24000, true, false, 1000, all}},
    };
    for (const auto& row : rows) {
        const auto p = build(row.kind, row.creds);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind(), row.kind);
        EXPECT_EQ(p->capabilities(), row.caps) << provider_kind_word(row.kind);
    }
}

TEST(ProviderObjectsTest, LanguageRules) {
    struct Row {
        K kind;
        Language source;
        Language target;
        bool served;
    };
    using L = Language;
    const Row rows[] = {
        // OpenAI: 13 targets; any source but yue and the target itself.
        {K::OpenAi, Auto, L::Zh, true},
        {K::OpenAi, L::Ja, L::En, true},
        {K::OpenAi, L::Th, L::En, true},
        {K::OpenAi, Auto, L::Hi, true},
        {K::OpenAi, Auto, L::Vi, true},
        {K::OpenAi, Auto, L::Th, false},
        {K::OpenAi, Auto, L::Ar, false},
        {K::OpenAi, L::En, L::En, false},
        {K::OpenAi, L::Yue, L::En, false},
        {K::OpenAi, Auto, L::Yue, false},
        {K::OpenAi, Auto, L::Uk, false},
        // Gemini: any target but yue.
        {K::Gemini, Auto, L::Yue, false},
        {K::Gemini, L::Yue, L::En, false},
        {K::Gemini, L::En, L::En, false},
        {K::Gemini, Auto, L::Zh, true},
        {K::Gemini, L::Ja, L::Zh, true},
        {K::Gemini, L::Uk, L::Ceb, true},
        // Volcengine: zh or en on one side, auto only into zh or en, never into yue.
        {K::Seed, L::Zh, L::Yue, false},
        {K::Seed, Auto, L::Ja, false},
        {K::Seed, Auto, L::En, true},
        {K::Seed, L::Ja, L::Ko, false},
        {K::Seed, L::Ja, L::En, true},
        {K::Seed, L::En, L::En, false},
        {K::Seed, L::Yue, L::Zh, true},
        {K::Seed, L::Zh, L::De, true},
    };
    for (const auto& row : rows) {
        const auto p = build(row.kind, {{"apiKey", "k"}});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->supports_languages(row.source, row.target), row.served)
            << provider_kind_word(row.kind) << " " << static_cast<int>(row.source) << "->"
            << static_cast<int>(row.target);
    }
}

// Every provider's printed form names its settings but never a secret value: not the
// credential values, not a password in a proxy or endpoint URL.
TEST(ProviderObjectsTest, PrintedFormsShowNoSecret) {
    NetConfig net;
    net.https_proxy = "http://proxyuser:proxy-pass-9@proxy.local:3128";
    net.managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    const ProviderCredentials::Map secrets = {
        {"apiKey", "sk-api-secret-1"},
        {"accessToken", "access-secret-2"},
        {"appId", "app-secret-3"},
        {"managed", "managed-secret-4"},
        {"workspaceId", "ws5"},
        {"aoqCredentialsUrl", "https://rtcuser:rtc-pass-6@rtc.local/creds"},
    };
    auto with_base = [&](std::string base) {
        auto m = secrets;
        m["baseUrl"] = std::move(base);
        return m;
    };
    const std::shared_ptr<Provider> providers[] = {
        build(K::OpenAi, with_base("https://gwuser:gw-pass-7@gw.local/v1"), net),
        build(K::Gemini, with_base("wss://gwuser:gw-pass-7@gw.local/ws"), net),
        build(K::Qwen, with_base("wss://gwuser:gw-pass-7@gw.local/ws"), net),
        build(K::Qwen, secrets, net),  // the workspace endpoint and the SDK credentials URL
        build(K::Seed, with_base("wss://gwuser:gw-pass-7@gw.local/ws"), net),
        build(K::Seed, secrets, net),
        build(K::Mock, secrets, net),
    };
    const char* hidden[] = {"sk-api-secret-1", "access-secret-2", "app-secret-3", "managed-secret-4",
                            "proxy-pass-9",    "rtc-pass-6",      "gw-pass-7",       "proxyuser"};
    for (const auto& p : providers) {
        ASSERT_TRUE(p);
        const auto text = p->debug();
        for (const char* secret : hidden) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        if (p->kind() != K::Mock) {
            EXPECT_NE(text.find("\"apiKey\""), std::string::npos) << text;
            EXPECT_NE(text.find("https_proxy: Some(\"http://proxy.local"), std::string::npos) << text;
            EXPECT_NE(text.find("managed: Some(FakeManagedCredentials)"), std::string::npos) << text;
        }
    }
    EXPECT_NE(providers[2]->debug().find("url: \"wss://gwuser:<redacted>@gw.local/ws\""), std::string::npos);
    EXPECT_NE(providers[3]->debug().find("aoq_credentials: Some(\"https://rtcuser:<redacted>@rtc.local/creds\")"),
              std::string::npos);
    EXPECT_NE(providers[4]->debug().find("url: \"wss://gwuser:<redacted>@gw.local/ws\" }"), std::string::npos);
}

TEST(ProviderObjectsTest, PrintedFormsNameTheirFields) {
    const auto openai = build(K::OpenAi, {{"apiKey", "x"}});
    EXPECT_EQ(openai->debug(),
              "OpenAiProvider { credentials: ProviderCredentials { fields: [\"apiKey\"] }, net: NetConfig { "
              "https_proxy: None, aoq: None, managed: None } }");
    const auto gemini = build(K::Gemini, {{"apiKey", "x"}});
    EXPECT_EQ(gemini->debug(),
              "GeminiProvider { credentials: ProviderCredentials { fields: [\"apiKey\"] }, net: NetConfig { "
              "https_proxy: None, aoq: None, managed: None } }");
    const auto seed = build(K::Seed, {{"appId", "a"}, {"accessToken", "t"}});
    EXPECT_EQ(seed->debug(),
              "SeedProvider { credentials: ProviderCredentials { fields: [\"accessToken\", \"appId\"] }, net: "
              "NetConfig { https_proxy: None, aoq: None, managed: None }, url: "
              "\"wss://openspeech.bytedance.com/api/v4/ast/v2/translate\" }");
}

TEST(ProviderObjectsTest, SeedUrlFromBaseUrlOrDefault) {
    const auto given = seed::SeedProvider::build(ProviderCredentials(ProviderCredentials::Map{{"apiKey", "k"}, {"baseUrl", "ws://127.0.0.1:9/t"}}),
                                                 NetConfig{});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)->url(), "ws://127.0.0.1:9/t");
    const auto fallback = seed::SeedProvider::build(ProviderCredentials(ProviderCredentials::Map{{"apiKey", "k"}}), NetConfig{});
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)->url(), "wss://openspeech.bytedance.com/api/v4/ast/v2/translate");
}

}  // namespace
}  // namespace qx::providers
