#include "qx/providers/qwen/aoq_credentials.hpp"

#include <gtest/gtest.h>

#include "qwen_session_fixture.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_http_server.hpp"

namespace qx::providers::qwen {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeHttpServer;
using qx::testing::HttpReply;
using qx::testing::TestCa;
using Kind = ProviderError::Kind;

constexpr const char* kReply =
    R"({"aoqTokenForClient":"tok-1","sid":"sid-1","clientRelayCertFingerprint":"sha-256 AB:CD",)"
    R"("clientRelayEndpoints":[{"endpoint":"relay-a","port":3478,"tcpPort":443},)"
    R"({"endpoint":"relay-b","port":3479,"route_index":5},{"endpoint":"relay-c","port":1,"route_index":null}],)"
    R"("extraInfo":{"workspaceIdHash":"wsh","other":1},"unknown":[1,2]})";

TEST(AoqCredentialsReader, BuildsTheConnectRequestWithDefaults) {
    auto r = read_aoq_credentials(kReply);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    AoqConnectRequest expected{"tok-1",
                               "sid-1",
                               "sha-256 AB:CD",
                               "wsh",
                               {{"relay-a", 3478, 443, 0}, {"relay-b", 3479, 0, 5}, {"relay-c", 1, 0, 2}},
                               24000};
    EXPECT_EQ(*r, expected);

    auto bare = read_aoq_credentials(R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"endpoint":"e","port":1}]})");
    ASSERT_TRUE(bare.has_value()) << bare.error().display();
    EXPECT_EQ(bare->cert_fingerprint, "");
    EXPECT_EQ(bare->workspace_id_hash, "");
}

TEST(AoqCredentialsReader, RefusesMalformedReplies) {
    struct Case {
        const char* text;
        const char* contains;  // in the Protocol text after "qwen aoq credentials: "
    };
    const Case cases[] = {
        {R"({"sid":"s","clientRelayEndpoints":[{"endpoint":"e","port":1}]})", "missing field `aoqTokenForClient`"},
        {R"({"aoqTokenForClient":"t","sid":"s","sid":"x","clientRelayEndpoints":[{"endpoint":"e","port":1}]})",
         "duplicate field `sid`"},
        {R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"endpoint":"e","port":4294967296}]})", "i32"},
        {R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"port":1}]})", "missing field `endpoint`"},
        {R"({"aoqTokenForClient":7,"sid":"s","clientRelayEndpoints":[]})", "invalid type"},
        {R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":{}})", "expected a sequence"},
        {R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"endpoint":"e","port":1}]} x)", ""},
        {R"(["not an object"])", ""},
    };
    for (const auto& c : cases) {
        auto r = read_aoq_credentials(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, Kind::Protocol) << c.text;
        EXPECT_TRUE(r.error().message.starts_with("qwen aoq credentials: ")) << r.error().message;
        EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
    }
    for (const char* no_relays : {R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[]})",
                                  R"({"aoqTokenForClient":"t","sid":"s"})"}) {
        EXPECT_EQ(read_aoq_credentials(no_relays).error(),
                  (ProviderError{Kind::Protocol, "qwen aoq credentials have no relay endpoints"}));
    }
}

class AoqCredentialsRequest : public testing::QwenSessionTest {
protected:
    std::expected<AoqConnectRequest, ProviderError> fetch(const std::string& url,
                                                          std::optional<std::string> proxy = std::nullopt) {
        return run(request_aoq_credentials(url, Secret("sk-rtc-key"), std::move(proxy), {.clock = &clock}));
    }
    FakeHttpServer server{TestCa::shared().localhost()};
    const std::string path = "/api/v1/webrtc/realtime";
};

TEST_F(AoqCredentialsRequest, PostsTheKeyAndReadsTheReply) {
    server.route("POST", path, HttpReply::json(200, kReply));
    auto r = fetch(server.url(path + "?model=qwen3.8-livetranslate-flash-realtime"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->token, "tok-1");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, path + "?model=qwen3.8-livetranslate-flash-realtime");
    EXPECT_EQ(*req.header("authorization"), "Bearer sk-rtc-key");
    EXPECT_EQ(*req.header("content-type"), "application/json");
    EXPECT_EQ(*req.header("x-dashscope-rtc-transport"), "moq");
    EXPECT_EQ(req.body, "{}");
}

TEST_F(AoqCredentialsRequest, RefusalsAreMappedAndQuoteAtMostThreeHundredCharacters) {
    const std::string long_body = std::string(299, 'x') + "\xc3\xa9" + std::string(700, 'y');
    struct Case {
        std::uint16_t status;
        std::string body;
        ProviderError expected;
    };
    const std::vector<Case> cases = {
        {401, "bad key", {Kind::Auth, "qwen rejected the API key: bad key"}},
        {403, long_body, {Kind::Auth, "qwen rejected the API key: " + std::string(299, 'x') + "\xc3\xa9"}},
        {429, "slow", {Kind::RateLimited, "slow"}},
        {404, "no route", {Kind::Protocol, "qwen aoq http 404: no route"}},
        {503, "down\xff", {Kind::Network, "qwen aoq http 503: down\xef\xbf\xbd"}},
        {200, "{}", {Kind::Protocol, "qwen aoq credentials: missing field `aoqTokenForClient` at line 1 column 2"}},
    };
    for (const auto& c : cases) {
        server.route("POST", path, HttpReply::text(c.status, c.body));
        auto r = fetch(server.url(path));
        ASSERT_FALSE(r.has_value()) << c.status;
        EXPECT_EQ(r.error(), c.expected) << c.status;
    }
}

TEST_F(AoqCredentialsRequest, NoReplyIsANetworkErrorWithinTenSeconds) {
    server.route("POST", path, HttpReply::silent());
    auto pending = start(request_aoq_credentials(server.url(path), Secret("k"), std::nullopt, {.clock = &clock}));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    clock.advance(ioc, 9900ms);
    pump_for(10ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 100ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    ASSERT_FALSE(pending->value->has_value());
    EXPECT_EQ(pending->value->error().kind, Kind::Network);
    EXPECT_TRUE(pending->value->error().message.starts_with("qwen aoq credentials: ")) << pending->value->error().message;

    // A refused connection too; no text ever carries the key.
    auto failed = fetch("https://127.0.0.1:1" + path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, Kind::Network);
    EXPECT_EQ(failed.error().message.find("sk-rtc-key"), std::string::npos);
}

TEST_F(AoqCredentialsRequest, TravelsThroughTheHttpsProxy) {
    FakeHttpServer remote(TestCa::shared().issue({"ws-1.cn-beijing.example.test"}));
    remote.route("POST", path, HttpReply::json(200, kReply));
    qx::testing::FakeConnectProxy proxy(qx::testing::FakeConnectProxy::tunnel(remote.port()));
    auto r = fetch("https://ws-1.cn-beijing.example.test" + path, proxy.url());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(proxy.requests().at(0).request_line, "CONNECT ws-1.cn-beijing.example.test:443 HTTP/1.1");
    EXPECT_EQ(remote.requests().size(), 1u);
}

}  // namespace
}  // namespace qx::providers::qwen
