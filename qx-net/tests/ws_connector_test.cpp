#include "qx/net/ws_connector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net_fixture.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_ws_server.hpp"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;
using Step = WsConnectFailure::Step;
using Result = std::expected<WsConnection, WsConnectFailure>;

class WsConnector : public testing::NetTest {
protected:
    Result connect(const std::string& url, std::optional<std::string> proxy, WsConnectorOptions opts) {
        auto req = WsRequest::from_url(url);
        EXPECT_TRUE(req.has_value()) << url;
        opts.connect = options();
        return run(connect_ws(std::move(*req), std::move(proxy), std::move(opts)));
    }
};

// The same refusing proxy, met by a loopback endpoint only when the options send it
// there, read by each dialect: the record keeps the status and the reply head.
TEST_F(WsConnector, LoopbackProxyDecisionAndTheRefusalRecord) {
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        while (p.read()) {
        }
    });
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    EXPECT_TRUE(connect(server.url("/"), proxy.url(), {}).has_value());
    EXPECT_EQ(proxy.connections(), 0u);
    for (const auto dialect : {ProxyDialect::connector, ProxyDialect::qwen}) {
        auto r = connect(server.url("/"), proxy.url(), {.proxy_for_loopback = true, .dialect = dialect});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().step, Step::proxy_status);
        EXPECT_EQ(r.error().status, std::optional<std::uint16_t>(403));
        EXPECT_TRUE(r.error().body.starts_with("HTTP/1.1 403 Forbidden")) << r.error().body;
    }
}

TEST_F(WsConnector, InputsThatNeverReachTheNetwork) {
    auto scheme = connect("http://127.0.0.1/x", std::nullopt, {});
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error().step, Step::endpoint);
    EXPECT_EQ(scheme.error().text, "endpoint URL must use ws:// or wss://");

    auto setting = connect("wss://api.example.test/", "socks5://user:secret@127.0.0.1:1080", {});
    ASSERT_FALSE(setting.has_value());
    EXPECT_EQ(setting.error().step, Step::proxy_setting);
    ASSERT_TRUE(setting.error().proxy_setting.has_value());
    EXPECT_EQ(setting.error().proxy_setting->kind, ProxySettingError::Kind::scheme);
    EXPECT_EQ(setting.error().text.find("secret"), std::string::npos);
}

// The limit is the caller's, and the text names it in whole seconds.
TEST_F(WsConnector, TheLimitIsTheCallersOnTheClock) {
    FakeWsServer server([](WsPeer& p) { p.stay_silent(); });
    auto req = WsRequest::from_url(server.url("/"));
    auto pending = start(connect_ws(std::move(*req), std::nullopt, {.limit = 2500ms, .connect = options()}));
    ASSERT_TRUE(pump_until([&] { return server.connections() == 1; }));
    clock.advance(ioc, 2499ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    ASSERT_FALSE(pending->value->has_value());
    EXPECT_EQ(pending->value->error().step, Step::timeout);
    EXPECT_EQ(pending->value->error().text, "connect timed out after 2s");
}

}  // namespace
}  // namespace qx::net
