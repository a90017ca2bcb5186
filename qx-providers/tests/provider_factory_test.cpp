/*
 * Covers the way from stored credentials to an ordered list of ready providers. The function
 * has_credentials tells whether a kind has a complete set of keys, select_provider filters and
 * orders the kinds by region, direction, preferences and language pair, and build_provider makes
 * one provider or returns an Unsupported error. Selection leaves out a kind whose build fails and
 * goes on with the others. Most tests fill a fake store, put a ProviderFactory on it and inspect
 * the kinds, log lines or concrete types that come back. The mock steps in when it is allowed and
 * no kind has complete credentials.
 */
#include "qx/providers/provider_factory.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/providers/openai/openai_provider.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers {
namespace {

using K = ProviderKind;
using Map = ProviderCredentials::Map;

const Map kKey = {{"apiKey", "k"}};
// Seed accepts this pair as an alternative to a single apiKey, but needs both halves of it.
const Map kSeedApp = {{"appId", "app"}, {"accessToken", "tok"}};

TEST(HasCredentialsTest, KeyGroupsPerKind) {
    struct Row {
        K kind;
        Map creds;
        bool complete;
    };
    // Qwen is complete with either apiKey or managed, while its region and workspace settings do
    // not count. Seed with just appId or just accessToken is incomplete. The mock needs nothing,
    // so an empty map is complete for it.
    const Row rows[] = {
        {K::OpenAi, kKey, true},
        {K::OpenAi, {{"baseUrl", "wss://x"}}, false},
        {K::OpenAi, {{"apiKey", ""}}, true},  // presence is enough
        {K::Gemini, kKey, true},
        {K::Gemini, {}, false},
        {K::Qwen, kKey, true},
        {K::Qwen, {{"managed", "1"}}, true},
        {K::Qwen, {{"region", "intl"}, {"workspaceId", "w"}}, false},
        {K::Seed, kKey, true},
        {K::Seed, kSeedApp, true},
        {K::Seed, {{"appId", "app"}}, false},
        {K::Seed, {{"accessToken", "tok"}}, false},
        {K::Mock, {}, true},
    };
    for (const auto& row : rows) {
        // The debug text of the credentials goes into the failure message, since several rows
        // share the same kind.
        EXPECT_EQ(has_credentials(row.kind, ProviderCredentials(row.creds)), row.complete)
            << provider_kind_word(row.kind) << " " << ProviderCredentials(row.creds).debug();
    }
}

// One selection: the credentials present, the region, the direction and its two
// preferences, the language pair, the mock switch, and the kinds expected in order.
struct SelectCase {
    const char* name;
    std::vector<std::pair<K, Map>> creds;
    // China leaves out OpenAI and Gemini even when they have keys, and Global leaves out Seed.
    // Under Auto, Seed is used in the rows where neither OpenAI nor Gemini is configured: Seed
    // with Qwen gives both, Seed with Gemini gives Gemini alone.
    Region region;
    Channel channel;
    // For Me, either this or glossary moves Qwen to the front and keeps the others in their order.
    // For Them both are ignored.
    bool voice_clone;
    bool glossary;
    Language source;
    // Kinds that do not serve the pair drop out: OpenAI for Th, OpenAI and Gemini for Yue, and
    // Seed for Ja to Ko, where neither side is Zh or En.
    Language target;
    // Permission alone does not bring in the mock. If a kind has complete credentials but the
    // region or the language pair rules it out, the result stays empty, as in global_seed_only and
    // unserved_pair_no_mock.
    bool mock_allowed;
    std::vector<K> expected;
};

// Lets GoogleTest print the case name for a failing parameter; without it the struct would be
// shown as raw bytes. It has to stay in the namespace of SelectCase to be found.
std::ostream& operator<<(std::ostream& os, const SelectCase& c) { return os << c.name; }

class SelectProviderTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectProviderTest, OrderedProviders) {
    const auto& c = GetParam();
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    for (const auto& [kind, map] : c.creds) store->set(kind, map, CredentialSource::Env);
    const ProviderFactory factory(store, NetConfig{}, c.mock_allowed);
    // The languages come before the two preferences here, while SelectCase holds them the other
    // way round. The preferences are both bool, so swapping them would compile without complaint.
    const auto providers = factory.select_provider(c.region, c.channel, c.source, c.target, c.voice_clone, c.glossary);
    std::vector<K> kinds;
    for (const auto& p : providers) kinds.push_back(p->kind());
    EXPECT_EQ(kinds, c.expected);
}

// Short names keep the table rows narrow. Language::Auto is called AnyL because Auto already means
// the region.
constexpr auto Auto = Region::Auto;
constexpr auto Global = Region::Global;
constexpr auto China = Region::China;
constexpr auto Them = Channel::Them;
constexpr auto Me = Channel::Me;
constexpr auto AnyL = Language::Auto;
constexpr auto Zh = Language::Zh;
constexpr auto En = Language::En;

// The row me_glossary_prefers_qwen shows the ordering: OpenAI, Gemini and Qwen all qualify, and
// the glossary turns that order into Qwen, OpenAI, Gemini. Rows ending in _skipped hold complete
// credentials with a bad setting, such as region eu or an https address for Seed, so the kind
// fails when it is built and the next one moves up. In incomplete_credentials_mock_on, Seed has no
// accessToken and OpenAI no apiKey, which counts as nothing configured and brings in the mock.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectProviderTest,
    ::testing::Values(
        SelectCase{"all_configured_auto", {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}, {K::Seed, kKey}},
                   Auto, Them, false, false, AnyL, Zh, false, {K::OpenAi, K::Gemini, K::Qwen}},
        SelectCase{"china_never_tries_openai_gemini",
                   {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}},
                   China, Them, false, false, AnyL, Zh, false, {K::Qwen}},
        SelectCase{"china_qwen_then_seed", {{K::OpenAi, kKey}, {K::Qwen, kKey}, {K::Seed, kSeedApp}},
                   China, Me, true, true, En, Zh, false, {K::Qwen, K::Seed}},
        SelectCase{"auto_seed_only", {{K::Seed, kSeedApp}}, Auto, Them, false, false, AnyL, Zh, false, {K::Seed}},
        SelectCase{"auto_seed_and_gemini", {{K::Seed, kSeedApp}, {K::Gemini, kKey}},
                   Auto, Them, false, false, AnyL, Zh, false, {K::Gemini}},
        SelectCase{"auto_seed_and_qwen", {{K::Seed, kKey}, {K::Qwen, kKey}},
                   Auto, Them, false, false, AnyL, Zh, false, {K::Qwen, K::Seed}},
        SelectCase{"global_seed_only", {{K::Seed, kSeedApp}}, Global, Them, false, false, AnyL, Zh, true, {}},
        SelectCase{"me_voice_clone_prefers_qwen", {{K::OpenAi, kKey}, {K::Qwen, kKey}},
                   Auto, Me, true, false, AnyL, En, false, {K::Qwen, K::OpenAi}},
        SelectCase{"them_ignores_voice_clone", {{K::OpenAi, kKey}, {K::Qwen, kKey}},
                   Auto, Them, true, true, AnyL, En, false, {K::OpenAi, K::Qwen}},
        SelectCase{"me_glossary_prefers_qwen", {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}},
                   Global, Me, false, true, AnyL, En, false, {K::Qwen, K::OpenAi, K::Gemini}},
        SelectCase{"me_plain_order", {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}},
                   Global, Me, false, false, AnyL, En, false, {K::OpenAi, K::Gemini, K::Qwen}},
        SelectCase{"qwen_managed_counts", {{K::Qwen, {{"managed", "1"}}}},
                   Auto, Them, false, false, AnyL, Zh, false, {K::Qwen}},
        SelectCase{"qwen_bad_region_skipped", {{K::Qwen, {{"apiKey", "k"}, {"region", "eu"}}}, {K::Seed, kKey}},
                   China, Them, false, false, En, Zh, false, {K::Seed}},
        SelectCase{"qwen_bad_transport_skipped", {{K::OpenAi, kKey}, {K::Qwen, {{"apiKey", "k"}, {"transport", "rtc"}}}},
                   Auto, Them, false, false, AnyL, Zh, false, {K::OpenAi}},
        SelectCase{"seed_bad_base_url_skipped", {{K::Qwen, kKey}, {K::Seed, {{"apiKey", "k"}, {"baseUrl", "https://x"}}}},
                   China, Them, false, false, En, Zh, false, {K::Qwen}},
        SelectCase{"openai_does_not_serve_th", {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}},
                   Auto, Them, false, false, AnyL, Language::Th, false, {K::Gemini, K::Qwen}},
        SelectCase{"only_qwen_serves_yue", {{K::OpenAi, kKey}, {K::Gemini, kKey}, {K::Qwen, kKey}},
                   Auto, Them, false, false, AnyL, Language::Yue, false, {K::Qwen}},
        SelectCase{"seed_needs_zh_or_en", {{K::Qwen, kKey}, {K::Seed, kKey}},
                   China, Them, false, false, Language::Ja, Language::Ko, false, {K::Qwen}},
        SelectCase{"unserved_pair_no_mock", {{K::OpenAi, kKey}},
                   Auto, Them, false, false, AnyL, Language::Th, true, {}},
        SelectCase{"nothing_configured_mock_off", {}, Auto, Them, false, false, AnyL, Zh, false, {}},
        SelectCase{"nothing_configured_mock_on", {}, Auto, Them, false, false, AnyL, Zh, true, {K::Mock}},
        SelectCase{"incomplete_credentials_mock_on", {{K::Seed, {{"appId", "app"}}}, {K::OpenAi, {{"baseUrl", "x"}}}},
                   China, Me, false, false, AnyL, Zh, true, {K::Mock}}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST(ProviderFactoryTest, ConfiguredKindsInOrderWithoutTheMock) {
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    // Seed is stored ahead of OpenAI on purpose: the result must follow the fixed order of the
    // kinds, not the order of storing.
    store->set(K::Seed, kSeedApp, CredentialSource::Keychain);
    store->set(K::OpenAi, kKey, CredentialSource::Env);
    store->set(K::Gemini, {}, std::nullopt);
    // An empty map is complete for the mock, so it would be listed if the factory did not leave it
    // out expressly, even with the mock allowed as it is here.
    store->set(K::Mock, {}, std::nullopt);
    const ProviderFactory factory(store, NetConfig{}, true);
    EXPECT_EQ(factory.configured_kinds(), (std::vector<K>{K::OpenAi, K::Seed}));
}

TEST(ProviderFactoryTest, MockStandsInWithALogLine) {
    // Has to exist before the selection runs, or the log line would be written with nobody
    // capturing it.
    qx::testing::LogCapture capture;
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    const ProviderFactory factory(store, NetConfig{}, true);
    const auto providers = factory.select_provider(Region::Auto, Channel::Me, Language::Auto, Language::En, false, false);
    // Stops the test before providers[0] is read from an empty list.
    ASSERT_EQ(providers.size(), 1U);
    EXPECT_EQ(providers[0]->debug(), "MockProvider { utterance_every: 4s }");
    const auto lines = capture.find("no provider configured, using mock provider");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, qx::log::Level::info);
    // The field is looked up by pointer and may be absent, so this check must come before the
    // dereference in the next line.
    ASSERT_NE(lines[0].field("stream"), nullptr);
    EXPECT_EQ(*lines[0].field("stream"), "me");
}

TEST(ProviderFactoryTest, NothingLoggedWithoutCredentialsAndMockOff) {
    qx::testing::LogCapture capture;
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    // The key makes the credentials complete, so Qwen gets as far as being built and fails there
    // on its address.
    store->set(K::Qwen, {{"apiKey", "k"}, {"baseUrl", "not a url"}}, CredentialSource::Env);
    // A failed build is skipped without a trace, and so is the empty result.
    EXPECT_TRUE(ProviderFactory(store, NetConfig{}, false)
                    .select_provider(Region::China, Channel::Them, Language::Auto, Language::Zh, false, false)
                    .empty());
    EXPECT_TRUE(ProviderFactory(std::make_shared<qx::testing::FakeCredentialStore>(), NetConfig{}, false)
                    .select_provider(Region::Auto, Channel::Them, Language::Auto, Language::Zh, false, false)
                    .empty());
    // Covers both selections above, at any level the capture records: a provider that was skipped
    // leaves no line either.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ProviderFactoryTest, ProvidersCarryTheirCredentialsAndTheNetConfig) {
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    store->set(K::OpenAi, {{"apiKey", "sk-1"}, {"baseUrl", "https://gw.local/v1"}}, CredentialSource::Env);
    // Region intl in the credentials picks the international Qwen host checked below. It is a
    // setting of its own, apart from the Region::Global passed to the selection.
    store->set(K::Qwen, {{"apiKey", "k"}, {"region", "intl"}}, CredentialSource::Keychain);
    NetConfig net;
    // Set once on the factory and expected in both providers, which shows that the network
    // settings are passed to each build.
    net.https_proxy = "http://proxy.local:3128";
    const ProviderFactory factory(store, net, false);
    const auto providers =
        factory.select_provider(Region::Global, Channel::Them, Language::Auto, Language::Zh, false, false);
    ASSERT_EQ(providers.size(), 2U);
    // The list holds the common provider type, so the cast is needed to reach the credentials and
    // network settings, and the null check also proves the concrete type and its place in the
    // order.
    const auto* openai = dynamic_cast<const openai::OpenAiProvider*>(providers[0].get());
    ASSERT_NE(openai, nullptr);
    EXPECT_EQ(openai->credentials().get("apiKey"), "sk-1");
    EXPECT_EQ(openai->net().https_proxy, "http://proxy.local:3128");
    const auto* qwen = dynamic_cast<const qwen::QwenProvider*>(providers[1].get());
    ASSERT_NE(qwen, nullptr);
    // No baseUrl was stored, so the address is made from the host that belongs to the region.
    EXPECT_EQ(qwen->endpoint().url, fmt::format("wss://{}/api-ws/v1/realtime", qwen::kInternationalHost));
    EXPECT_EQ(qwen->net().https_proxy, "http://proxy.local:3128");
}

TEST(ProviderFactoryTest, EachSelectionBuildsNewProviders) {
    auto store = std::make_shared<qx::testing::FakeCredentialStore>();
    store->set(K::Qwen, kKey, CredentialSource::Env);
    // One factory serves both selections, so a provider kept and handed out again would show up as
    // equal state at the end.
    const ProviderFactory factory(store, NetConfig{}, false);
    const auto them = factory.select_provider(Region::China, Channel::Them, Language::Auto, Language::Zh, false, false);
    const auto me = factory.select_provider(Region::China, Channel::Me, Language::Auto, Language::En, false, false);
    ASSERT_EQ(them.size(), 1U);
    ASSERT_EQ(me.size(), 1U);
    // Each direction's provider has its own transport flags.
    const auto* a = dynamic_cast<const qwen::QwenProvider*>(them[0].get());
    const auto* b = dynamic_cast<const qwen::QwenProvider*>(me[0].get());
    // A failed cast gives null, and both pointers are dereferenced in the next line.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->state(), b->state());
}

TEST(BuildProviderTest, BuildErrorsAreUnsupported) {
    struct Row {
        K kind;
        Map creds;
        const char* message;
    };
    const Row rows[] = {
        {K::Seed, {{"baseUrl", "::"}}, "seed baseUrl is not a valid URL"},
        {K::Seed, {{"baseUrl", "http://h/x"}}, "seed baseUrl must be ws:// or wss://"},
        {K::Qwen, {{"baseUrl", "https://h"}}, "qwen baseUrl must be ws:// or wss://"},
        {K::Qwen, {{"region", "EU"}}, "unknown DashScope region eu (use cn or intl)"},
        {K::Qwen, {{"transport", "RTC"}}, "unknown qwen transport rtc (use auto, ws or aoq)"},
    };
    for (const auto& row : rows) {
        const auto built = build_provider(row.kind, ProviderCredentials(row.creds), NetConfig{});
        ASSERT_FALSE(built) << row.message;
        // The whole error is compared, kind and text, and the parentheses keep the comma inside
        // the braces from splitting the macro arguments.
        EXPECT_EQ(built.error(), (ProviderError{ProviderError::Kind::Unsupported, row.message}));
    }
    // OpenAI and Gemini check nothing when they are built.
    EXPECT_TRUE(build_provider(K::OpenAi, ProviderCredentials(ProviderCredentials::Map{{"baseUrl", "::"}}), NetConfig{}));
    // Even empty credentials build, so a missing key has to be caught by has_credentials and not
    // here.
    EXPECT_TRUE(build_provider(K::Gemini, ProviderCredentials{}, NetConfig{}));
}

}  // namespace
}  // namespace qx::providers
