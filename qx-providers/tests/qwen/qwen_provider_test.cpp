#include "qx/providers/qwen/qwen_provider.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qx::providers::qwen {
namespace {

using Map = ProviderCredentials::Map;
using std::chrono::seconds;

const std::string kMainlandUrl = fmt::format("wss://{}/api-ws/v1/realtime", kMainlandHost);
const std::string kIntlUrl = fmt::format("wss://{}/api-ws/v1/realtime", kInternationalHost);

std::string workspace_url(std::string_view workspace, std::string_view region_id) {
    return fmt::format("wss://{}.{}.{}/api-ws/v1/realtime", workspace, region_id, kWorkspaceDomain);
}
std::string workspace_aoq(std::string_view workspace, std::string_view region_id) {
    return fmt::format("https://{}.{}.{}/api/v1/webrtc/realtime?model=qwen3.8-livetranslate-flash-realtime",
                       workspace, region_id, kWorkspaceDomain);
}

// A credential map and what the provider built from it holds, or the build's error.
struct EndpointCase {
    const char* name;
    Map creds;
    std::string url;
    bool dedicated = false;
    std::optional<std::string> aoq_credentials;
    QwenTransport transport = QwenTransport::Auto;
    seconds lifetime{600};
    std::optional<std::string> error;  // the Unsupported message
};

std::ostream& operator<<(std::ostream& os, const EndpointCase& c) { return os << c.name; }

class QwenEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(QwenEndpointTest, BuildsFromCredentials) {
    const auto& c = GetParam();
    const auto built = QwenProvider::build(ProviderCredentials(c.creds), NetConfig{});
    if (c.error) {
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), (ProviderError{ProviderError::Kind::Unsupported, *c.error}));
        return;
    }
    ASSERT_TRUE(built) << built.error().display();
    const auto& p = **built;
    EXPECT_EQ(p.endpoint(), (Endpoint{c.url, c.dedicated, c.aoq_credentials}));
    EXPECT_EQ(p.transport(), c.transport);
    EXPECT_EQ(p.capabilities().session_lifetime, std::optional<std::chrono::milliseconds>(c.lifetime));
    EXPECT_EQ(p.credentials(), ProviderCredentials(c.creds));
    ASSERT_NE(p.state(), nullptr);
    EXPECT_FALSE(p.state()->prefer_aoq.load());
    EXPECT_FALSE(p.state()->aoq_failed.load());
}

const std::string kDedicatedBase = fmt::format("wss://gw.{}/custom", kWorkspaceDomain);

INSTANTIATE_TEST_SUITE_P(
    Table, QwenEndpointTest,
    ::testing::Values(
        EndpointCase{.name = "api_key_only", .creds = {{"apiKey", "k"}}, .url = kMainlandUrl},
        EndpointCase{.name = "region_words_cn",
                     .creds = {{"apiKey", "k"}, {"region", "Cn-Beijing"}},
                     .url = kMainlandUrl},
        EndpointCase{.name = "region_beijing", .creds = {{"apiKey", "k"}, {"region", "beijing"}}, .url = kMainlandUrl},
        EndpointCase{.name = "region_intl_caps", .creds = {{"apiKey", "k"}, {"region", "INTL"}}, .url = kIntlUrl},
        EndpointCase{.name = "region_sg_caps", .creds = {{"apiKey", "k"}, {"region", "SG"}}, .url = kIntlUrl},
        EndpointCase{.name = "region_singapore",
                     .creds = {{"apiKey", "k"}, {"region", "singapore"}},
                     .url = kIntlUrl},
        EndpointCase{.name = "region_ap_southeast_1",
                     .creds = {{"apiKey", "k"}, {"region", "ap-southeast-1"}},
                     .url = kIntlUrl},
        EndpointCase{.name = "region_eu",
                     .creds = {{"apiKey", "k"}, {"region", "eu"}},
                     .error = "unknown DashScope region eu (use cn or intl)"},
        EndpointCase{.name = "region_empty_is_not_absent",
                     .creds = {{"apiKey", "k"}, {"region", ""}},
                     .error = "unknown DashScope region  (use cn or intl)"},
        EndpointCase{.name = "region_not_trimmed",
                     .creds = {{"apiKey", "k"}, {"region", " cn"}},
                     .error = "unknown DashScope region  cn (use cn or intl)"},
        EndpointCase{.name = "workspace_cn",
                     .creds = {{"apiKey", "k"}, {"region", "cn"}, {"workspaceId", "ws-42"}},
                     .url = workspace_url("ws-42", "cn-beijing"),
                     .dedicated = true,
                     .aoq_credentials = workspace_aoq("ws-42", "cn-beijing"),
                     .lifetime = seconds(3600)},
        EndpointCase{.name = "workspace_intl",
                     .creds = {{"apiKey", "k"}, {"region", "intl"}, {"workspaceId", "w"}},
                     .url = workspace_url("w", "ap-southeast-1"),
                     .dedicated = true,
                     .aoq_credentials = workspace_aoq("w", "ap-southeast-1"),
                     .lifetime = seconds(3600)},
        EndpointCase{.name = "workspace_with_bad_region",
                     .creds = {{"apiKey", "k"}, {"region", "us"}, {"workspaceId", "w"}},
                     .error = "unknown DashScope region us (use cn or intl)"},
        EndpointCase{.name = "aoq_url_replaces_workspace_one",
                     .creds = {{"apiKey", "k"}, {"workspaceId", "w"}, {"aoqCredentialsUrl", "https://rtc.local/c"}},
                     .url = workspace_url("w", "cn-beijing"),
                     .dedicated = true,
                     .aoq_credentials = "https://rtc.local/c",
                     .lifetime = seconds(3600)},
        EndpointCase{.name = "aoq_url_without_workspace",
                     .creds = {{"apiKey", "k"}, {"aoqCredentialsUrl", "https://rtc.local/c"}},
                     .url = kMainlandUrl,
                     .aoq_credentials = "https://rtc.local/c"},
        EndpointCase{.name = "base_url_kept_as_given",
                     .creds = {{"apiKey", "k"}, {"baseUrl", "WS://127.0.0.1:9000/api-ws/v1/realtime?x=1"},
                               {"region", "eu"}, {"workspaceId", "w"}},
                     .url = "WS://127.0.0.1:9000/api-ws/v1/realtime?x=1"},
        EndpointCase{.name = "base_url_dedicated_host",
                     .creds = {{"apiKey", "k"}, {"baseUrl", kDedicatedBase}},
                     .url = kDedicatedBase,
                     .dedicated = true,
                     .lifetime = seconds(3600)},
        EndpointCase{.name = "base_url_lookalike_host_not_dedicated",
                     .creds = {{"apiKey", "k"}, {"baseUrl", fmt::format("wss://evil{}/x", kWorkspaceDomain)}},
                     .url = fmt::format("wss://evil{}/x", kWorkspaceDomain)},
        EndpointCase{.name = "base_url_with_aoq_url",
                     .creds = {{"apiKey", "k"}, {"baseUrl", "wss://h/x"}, {"aoqCredentialsUrl", "https://h/c"}},
                     .url = "wss://h/x",
                     .aoq_credentials = "https://h/c"},
        EndpointCase{.name = "base_url_https",
                     .creds = {{"apiKey", "k"}, {"baseUrl", "https://h/x"}},
                     .error = "qwen baseUrl must be ws:// or wss://"},
        EndpointCase{.name = "base_url_not_a_url",
                     .creds = {{"apiKey", "k"}, {"baseUrl", "wss://bad host/"}},
                     .error = "qwen baseUrl is not a valid URL"},
        EndpointCase{.name = "base_url_without_host",
                     .creds = {{"apiKey", "k"}, {"baseUrl", "wss:///x"}},
                     .error = "qwen baseUrl is not a valid URL"},
        EndpointCase{.name = "base_url_empty",
                     .creds = {{"apiKey", "k"}, {"baseUrl", ""}},
                     .error = "qwen baseUrl is not a valid URL"},
        EndpointCase{.name = "managed_only",
                     .creds = {{"managed", "1"}},
                     .url = kMainlandUrl,
                     .lifetime = seconds(3600)},
        EndpointCase{.name = "transport_auto",
                     .creds = {{"apiKey", "k"}, {"transport", "AUTO"}},
                     .url = kMainlandUrl},
        EndpointCase{.name = "transport_ws",
                     .creds = {{"apiKey", "k"}, {"transport", "ws"}},
                     .url = kMainlandUrl,
                     .transport = QwenTransport::WebSocket},
        EndpointCase{.name = "transport_websocket_caps",
                     .creds = {{"apiKey", "k"}, {"transport", "WebSocket"}},
                     .url = kMainlandUrl,
                     .transport = QwenTransport::WebSocket},
        EndpointCase{.name = "transport_aoq",
                     .creds = {{"apiKey", "k"}, {"transport", "Aoq"}},
                     .url = kMainlandUrl,
                     .transport = QwenTransport::Aoq},
        EndpointCase{.name = "transport_rtc",
                     .creds = {{"apiKey", "k"}, {"transport", "rtc"}},
                     .error = "unknown qwen transport rtc (use auto, ws or aoq)"},
        // The endpoint is checked first: its error wins over a bad transport.
        EndpointCase{.name = "endpoint_error_first",
                     .creds = {{"apiKey", "k"}, {"region", "eu"}, {"transport", "rtc"}},
                     .error = "unknown DashScope region eu (use cn or intl)"}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

TEST(QwenProviderTest, LanguageRule) {
    const auto p = QwenProvider::build(ProviderCredentials(ProviderCredentials::Map{{"apiKey", "k"}}), NetConfig{});
    ASSERT_TRUE(p);
    struct Row {
        Language source;
        Language target;
        bool served;
    };
    const Row rows[] = {
        {Language::Auto, Language::Yue, true}, {Language::En, Language::En, false},
        {Language::Zh, Language::Uk, true},    {Language::Uk, Language::Ceb, true},
        {Language::Auto, Language::Uk, true},  {Language::Yue, Language::Yue, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ((*p)->supports_languages(r.source, r.target), r.served)
            << static_cast<int>(r.source) << "->" << static_cast<int>(r.target);
    }
    EXPECT_TRUE(is_qwen_speech_target(Language::Fa));
    EXPECT_FALSE(is_qwen_speech_target(Language::Yue));
    EXPECT_FALSE(is_qwen_language(Language::Auto));
}

TEST(QwenProviderTest, CapabilitiesAndDebugForm) {
    NetConfig net;
    net.https_proxy = "http://bob:hunter2@proxy:8080";
    const auto p = QwenProvider::build(
        ProviderCredentials(ProviderCredentials::Map{{"apiKey", "sk-secret-value"}, {"workspaceId", "w1"}, {"transport", "ws"}}), net);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->kind(), ProviderKind::Qwen);
    EXPECT_EQ((*p)->capabilities(), (ProviderCapabilities{seconds(3600), 16000, 24000, true, true, 1000, {true, true, true}}));
    (*p)->state()->prefer_aoq.store(true);
    EXPECT_EQ((*p)->debug(),
              fmt::format("QwenProvider {{ credentials: ProviderCredentials {{ fields: [\"apiKey\", \"transport\", "
                          "\"workspaceId\"] }}, net: NetConfig {{ https_proxy: "
                          "Some(\"http://proxy:8080\"), aoq: None, managed: None }}, "
                          "endpoint: Endpoint {{ url: \"{}\", dedicated: true, aoq_credentials: Some(\"{}\") }}, "
                          "transport: WebSocket, state: TransportState {{ prefer_aoq: true, aoq_failed: false }} }}",
                          workspace_url("w1", "cn-beijing"), workspace_aoq("w1", "cn-beijing")));
}

TEST(QwenProviderTest, EachBuildHasItsOwnTransportState) {
    const ProviderCredentials creds(Map{{"apiKey", "k"}});
    const auto a = QwenProvider::build(creds, NetConfig{});
    const auto b = QwenProvider::build(creds, NetConfig{});
    ASSERT_TRUE(a && b);
    (*a)->state()->aoq_failed.store(true);
    EXPECT_FALSE((*b)->state()->aoq_failed.load());
}

}  // namespace
}  // namespace qx::providers::qwen
