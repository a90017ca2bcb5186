// A WebSocket connect or an HTTP request whose caller is cancelled while it waits on a
// silent peer or proxy ends at once: the cancellation reaches the attempt on its own
// strand, and the attempt's deadline (never passed here) plays no part.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net_fixture.hpp"
#include "qx/net/http_client.hpp"
#include "qx/net/ws_connector.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/unless_cancelled.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/fake_ws_server.hpp"

namespace qx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeHttpServer;
using qx::testing::FakeWsServer;
using qx::testing::HttpReply;
using qx::testing::WsPeer;

// Whether `op` ran to its end before `token` fired.
template <class T>
asio::awaitable<bool> ends_before(rt::CancellationToken token, asio::awaitable<T> op) {
    // An attempt that fails by itself also counts as run to its end: its error is a value of T.
    // The result is empty only when the token won.
    auto ran = co_await rt::unless_cancelled(token, std::move(op));
    co_return ran.has_value();
}

class ConnectCancel : public testing::NetTest {
protected:
    // Not a coroutine: url is parsed during the call, before a caller's temporary string goes
    // away.
    asio::awaitable<bool> websocket(rt::CancellationToken token, const std::string& url, std::optional<std::string> proxy) {
        auto req = WsRequest::from_url(url);
        EXPECT_TRUE(req.has_value());
        auto connecting = connect_ws(std::move(*req), std::move(proxy), {.limit = 30s, .connect = options()});
        return ends_before(std::move(token), std::move(connecting));
    }
    asio::awaitable<bool> request(rt::CancellationToken token, const std::string& url, std::optional<std::string> proxy) {
        // The timeout runs on the fixture's clock, which no line of this test advances.
        auto client = HttpClient::build({.proxy = std::move(proxy), .timeout = 30s, .clock = &clock});
        EXPECT_TRUE(client.has_value());
        auto sending = client->send(HttpRequest::get(url));
        return ends_before(std::move(token), std::move(sending));
    }
};

// Each case starts an attempt, waits until the other side holds it, cancels the token and expects
// the attempt to end. The cases pair both clients with a direct connection and with a proxy
// tunnel.
TEST_F(ConnectCancel, ACancelledCallerEndsTheAttemptAtOnce) {
    FakeWsServer ws([](WsPeer& p) { p.stay_silent(); });
    FakeHttpServer http;
    http.route("GET", "/silent", HttpReply::silent());
    struct Case {
        const char* name;
        std::function<asio::awaitable<bool>(rt::CancellationToken, const FakeConnectProxy&)> start;
        std::function<bool(const FakeConnectProxy&)> waiting;  // the peer or the proxy holds the attempt
    };
    // The counts can be compared with 1 because the WebSocket server and the HTTP server each
    // serve a single case, and the proxy is made anew for each.
    const Case cases[] = {
        {"websocket upgrade",
         [&](rt::CancellationToken t, const FakeConnectProxy&) { return websocket(std::move(t), ws.url("/"), std::nullopt); },
         [&](const FakeConnectProxy&) { return ws.connections() == 1; }},
        {"websocket tunnel",
         [&](rt::CancellationToken t, const FakeConnectProxy& p) {
             return websocket(std::move(t), "wss://api.example.test/live", p.url());
         },
         [](const FakeConnectProxy& p) { return p.requests().size() == 1; }},
        {"http reply",
         [&](rt::CancellationToken t, const FakeConnectProxy&) {
             return request(std::move(t), http.url("/silent"), std::nullopt);
         },
         [&](const FakeConnectProxy&) { return http.requests().size() == 1; }},
        {"http tunnel",
         [&](rt::CancellationToken t, const FakeConnectProxy& p) {
             return request(std::move(t), "https://api.example.test/v1/me", p.url());
         },
         [](const FakeConnectProxy& p) { return p.requests().size() == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectProxy proxy(FakeConnectProxy::answer_and_hold(""));
        rt::CancellationToken token;
        auto pending = start(c.start(token, proxy));
        // The cancel must meet an attempt that is already waiting on its peer; sent earlier, it
        // would only stop one that had not got that far.
        ASSERT_TRUE(pump_until([&] { return c.waiting(proxy); }));
        // A short further wait shows that the attempt does not end without the cancel; otherwise
        // its end below would prove nothing.
        pump_for(20ms);
        EXPECT_FALSE(pending->done);
        token.cancel();
        ASSERT_TRUE(pump_until([&] { return pending->done; }, 5s));
        ASSERT_FALSE(pending->error);
        // False means the token ended the attempt; a connect or request that had failed with its
        // own error would have given true.
        EXPECT_EQ(pending->value, false);
    }
}

}  // namespace
}  // namespace qx::net
