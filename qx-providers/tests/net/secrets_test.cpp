// No log line and no error text of a connect carries a secret: the API key in a
// header or in the query, or the proxy's user name and password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.hpp"
#include "qx/net/connect_qwen_websocket.hpp"
#include "qx/providers/connect_websocket.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using providers::connect_websocket;
using providers::WsFailure;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;

const std::vector<std::string> kSecrets = {"sk-live-KEY1", "QUERYKEY2", "proxyUSER3", "proxyPASS4"};

bool carries_secret(const std::string& text) {
    for (const auto& s : kSecrets) {
        if (text.find(s) != std::string::npos) return true;
    }
    return false;
}

class Secrets : public testing::NetTest {};

TEST_F(Secrets, NeitherLogsNorErrorsCarryThem) {
    qx::testing::LogCapture capture;
    const std::string proxy_setting = "http://proxyUSER3:proxyPASS4@127.0.0.1:";
    std::vector<std::string> errors;

    // Through proxies that refuse in every way, and directly to servers that refuse,
    // drop or close.
    const FakeConnectProxy::Behaviour behaviours[] = {
        FakeConnectProxy::answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
        FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"),
        FakeConnectProxy::answer("garbage\r\n\r\n"),
        FakeConnectProxy::answer("HTTP/1.1 200 OK\r\n"),
    };
    const auto cert = qx::testing::TestCa::shared().issue({"api.example.test"});
    FakeWsServer refusing([](WsPeer& p) { p.refuse(401, "invalid key"); }, cert);
    for (const auto& b : behaviours) {
        FakeConnectProxy proxy(b);
        const std::string url = "wss://api.example.test:" + std::to_string(refusing.port()) + "/v1?key=QUERYKEY2";
        auto req = WsRequest::from_url(url);
        ASSERT_TRUE(req->set_header("authorization", "Bearer sk-live-KEY1"));
        auto r = run(connect_websocket(std::move(*req), proxy_setting + std::to_string(proxy.port()), options()));
        ASSERT_FALSE(r.has_value());
        errors.push_back(r.error().message);
        auto q = run(connect_qwen_websocket(10s, url, {{"authorization", "Bearer sk-live-KEY1"}},
                                            proxy_setting + std::to_string(proxy.port()), options()));
        ASSERT_FALSE(q.has_value());
        errors.push_back(q.error().message);
        const auto requests = proxy.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_NE(requests.back().header("proxy-authorization"), nullptr);
    }
    {
        FakeConnectProxy proxy(FakeConnectProxy::tunnel(refusing.port()));
        const std::string url = "wss://api.example.test:" + std::to_string(refusing.port()) + "/v1?key=QUERYKEY2";
        auto req = WsRequest::from_url(url);
        ASSERT_TRUE(req->set_header("authorization", "Bearer sk-live-KEY1"));
        auto r = run(connect_websocket(std::move(*req), proxy_setting + std::to_string(proxy.port()), options()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "HTTP 401: invalid key");
    }
    for (auto script : std::vector<FakeWsServer::Script>{
             [](WsPeer& p) { p.drop(); },
             [](WsPeer& p) {
                 p.accept();
                 p.close(1008, "policy");
             },
             [](WsPeer& p) {
                 p.accept();
                 p.drop();
             }}) {
        FakeWsServer server(script, FakeWsServer::Tls::localhost);
        auto req = WsRequest::from_url(server.url("/v1?key=QUERYKEY2"));
        ASSERT_TRUE(req->set_header("authorization", "Bearer sk-live-KEY1"));
        auto r = run(connect_websocket(std::move(*req), std::nullopt, options()));
        if (!r) {
            errors.push_back(r.error().message);
            continue;
        }
        while (auto item = run(r->reader().next())) {
            if (!*item) errors.push_back(WsFailure::from_ws(item->error()).message);
        }
        auto closed = run(r->writer().close(1000, "client closed", 300ms));
        if (!closed) errors.push_back(closed.error().text());
    }

    for (const auto& e : errors) EXPECT_FALSE(carries_secret(e)) << e;
    for (const auto& line : capture.lines()) {
        EXPECT_FALSE(carries_secret(line.target + " " + line.message)) << line.message;
        for (const auto& [name, value] : line.fields) EXPECT_FALSE(carries_secret(value)) << name << "=" << value;
    }
}

}  // namespace
}  // namespace qx::net
