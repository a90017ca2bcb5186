/*
 * Runs connect_qwen_websocket against fake WebSocket servers and CONNECT proxies on loopback. A
 * connection that opens is proved by a round trip through echo; one that fails is compared with
 * the expected ConnectFailure. The failures fall into three kinds: Setting for inputs refused
 * before a socket opens, Network for trouble on the way, and Rejected for an upgrade the server
 * answered with another status. Time limits run on the fixture's clock, so a test moves time by
 * hand instead of waiting.
 */
#include "qx/net/connect_qwen_websocket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net_fixture.hpp"
#include "qx/base64.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_ws_server.hpp"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;
using qx::testing::WsPeerMessage;
using K = ConnectFailure::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Result = std::expected<WsConnection, ConnectFailure>;

// Server script: answers "x" with "got x" until a close arrives or reading yields nothing more.
// The prefix shows that the reply was made by the server.
void echo(WsPeer& peer) {
    peer.accept();
    while (auto m = peer.read()) {
        if (m->kind == WsPeerMessage::Kind::close) return;
        peer.send_text("got " + m->data);
    }
}

ConnectFailure network(std::string m) { return {K::Network, std::move(m)}; }
ConnectFailure setting(std::string m) { return {K::Setting, std::move(m)}; }

class ConnectQwenWebsocket : public testing::NetTest {
protected:
    Result connect(const std::string& url, Headers headers = {}, std::optional<std::string> proxy = std::nullopt) {
        return run(connect_qwen_websocket(10s, url, std::move(headers), std::move(proxy), options()));
    }
    // When the connect unexpectedly succeeds, the expectation fails and an empty ConnectFailure is
    // returned, because error() must not be called on a result that holds a value.
    ConnectFailure failure(const std::string& url, Headers headers = {}, std::optional<std::string> proxy = std::nullopt) {
        auto r = connect(url, std::move(headers), std::move(proxy));
        EXPECT_FALSE(r.has_value()) << url;
        return r ? ConnectFailure{} : r.error();
    }
};

TEST_F(ConnectQwenWebsocket, OpensWithTheUpgradeResponseAndHeaders) {
    for (auto tls : {FakeWsServer::Tls::none, FakeWsServer::Tls::localhost}) {
        FakeWsServer server(echo, tls);
        // A name given twice keeps its last value.
        auto conn = connect(server.url("/api-ws/v1/realtime?model=m"),
                            {{"authorization", "Bearer old"}, {"authorization", "Bearer tok"}, {"x-api-key", "k"}});
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        EXPECT_EQ(conn->response().status, 101u);
        bool has_accept = false;
        for (const auto& [name, value] : conn->response().headers) has_accept |= name == "Sec-WebSocket-Accept";
        EXPECT_TRUE(has_accept);
        EXPECT_TRUE(run(conn->writer().send_text("x")).has_value());
        auto reply = run(conn->reader().next());
        // Both layers are tested before the data is read: next() may yield nothing, and what it
        // yields may be an error in place of a message.
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ((*reply)->data, "got x");

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api-ws/v1/realtime?model=m");
        // Counted over the whole list, because header() alone would not reveal a second line with
        // the same name.
        int authorizations = 0;
        for (const auto& [name, value] : requests[0].headers) authorizations += name == "authorization";
        EXPECT_EQ(authorizations, 1);
        EXPECT_EQ(*requests[0].header("authorization"), "Bearer tok");
        EXPECT_EQ(*requests[0].header("x-api-key"), "k");
    }
}

// A text the caller keeps (to send it again after a reconnect) goes out as it is, as
// often as it is sent; the writer lets go of its share once each write is done.
TEST_F(ConnectQwenWebsocket, ASharedTextIsSentWithoutTheWriterKeepingIt) {
    FakeWsServer server(echo);
    auto conn = connect(server.url("/api-ws/v1/realtime"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    // The closing "z" shows that the tail of the text arrives too.
    const auto text = std::make_shared<const std::string>(std::string(4000, 'a') + "z");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(run(conn->writer().send_text(text)).has_value());
        auto reply = run(conn->reader().next());
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ((*reply)->data, "got " + *text);
        // Checked after the echo has come back, not right after send_text: the write loop sends
        // its result while its Outgoing still holds the share, and drops that share at the end of
        // the same pass.
        EXPECT_EQ(text.use_count(), 1);
    }
}

TEST_F(ConnectQwenWebsocket, RefusedUpgradeIsRejectedWithStatusAndCutBody) {
    // Cut at 512, this leaves 300 times "a" and 212 times "b", so the start of the body is what
    // must be kept.
    const std::string body600 = std::string(300, 'a') + std::string(300, 'b');
    std::string umlauts;
    // Each of these characters takes two bytes in UTF-8: 513 of them are 1026 bytes, and the 512
    // that are kept are 1024. A cut at 512 bytes would leave only 256 characters.
    for (int i = 0; i < 513; ++i) umlauts += "\u00f6";
    struct Case {
        unsigned status;
        std::string body;
        std::string expected_body;
    };
    const Case cases[] = {
        {401, body600, body600.substr(0, 512)},
        {500, "", ""},
        {429, " spaced \xff ", " spaced \uFFFD "},  // not trimmed; invalid UTF-8 replaced
        {403, umlauts, umlauts.substr(0, 1024)},     // characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeWsServer server([&](WsPeer& p) { p.refuse(c.status, c.body); });
        const auto f = failure(server.url("/"));
        EXPECT_EQ(f, (ConnectFailure{K::Rejected, {}, static_cast<std::uint16_t>(c.status), c.expected_body}));
    }
}

TEST_F(ConnectQwenWebsocket, UnusableInputsOpenNoSocket) {
    FakeWsServer server(echo);
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    const auto url = server.url("/");
    // The newline here and the DEL (127) below are both refused by is_valid_header_value. The
    // message names the header but not its value, which may hold a credential.
    EXPECT_EQ(failure(url, {{"authorization", "Bearer a\nb"}}), setting("bad value for header authorization"));
    EXPECT_EQ(failure(url, {{"x-api-key", std::string("k\x7f")}}), setting("bad value for header x-api-key"));
    EXPECT_EQ(failure(url, {}, "socks5://127.0.0.1:1080"),
              setting("unsupported proxy scheme socks5 (only http:// CONNECT proxies)"));
    EXPECT_EQ(failure(url, {}, "https://127.0.0.1:1"),
              setting("unsupported proxy scheme https (only http:// CONNECT proxies)"));
    EXPECT_EQ(failure(url, {}, "http://:1"), setting("https_proxy has no host"));
    EXPECT_EQ(failure(url, {}, "http://pro xy:1"), setting("bad https_proxy setting"));
    // In turn: no scheme at all, an empty host, and a scheme that is not a WebSocket one. Only the
    // start of the message is compared.
    for (const char* bad : {"not a url", "wss:///x", "http://127.0.0.1/x"}) {
        const auto f = failure(bad);
        EXPECT_EQ(f.kind, K::Setting) << bad;
        EXPECT_TRUE(f.message.starts_with("bad websocket url: ")) << f.message;
    }
    // The counts cover every input above, so one connection opened by any of them fails the test.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(ConnectQwenWebsocket, ProxyUseAndReplies) {
    FakeWsServer server(echo);
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    const auto url = server.url("/");
    // Spaces only: direct.
    EXPECT_TRUE(connect(url, {}, "   ").has_value());
    EXPECT_EQ(proxy.connections(), 0u);
    // Host and port only: an http proxy; a loopback endpoint goes through it too.
    EXPECT_EQ(failure(url, {}, "127.0.0.1:" + std::to_string(proxy.port())),
              network("proxy refused CONNECT: HTTP/1.1 403 Forbidden"));
    // The proxy keeps the requests of earlier connects, so the latest is the last in its list.
    EXPECT_EQ(proxy.requests().back().request_line, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
    // An IPv6 host is written in brackets.
    (void)failure("ws://[::1]:" + std::to_string(server.port()) + "/", {}, proxy.url());
    EXPECT_EQ(proxy.requests().back().request_line, "CONNECT [::1]:" + std::to_string(server.port()) + " HTTP/1.1");

    // The third reply has a 200 status line but no blank line after it, so the head is incomplete
    // when the connection ends and the connect must fail. The last one sends 8192 bytes without a
    // line end and holds the connection open, so the failure has to come from the size and not
    // from a close.
    const std::pair<FakeConnectProxy::Behaviour, ConnectFailure> cases[] = {
        {FakeConnectProxy::answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
         network("proxy authentication required (407)")},
        {FakeConnectProxy::answer("nonsense\r\n\r\n"), network("proxy refused CONNECT: nonsense")},
        {FakeConnectProxy::answer("HTTP/1.1 200 OK\r\n"), network("proxy closed the connection")},
        {FakeConnectProxy::answer_and_hold(std::string(8192, 'z')), network("proxy response head too large")},
    };
    for (const auto& [behaviour, expected] : cases) {
        SCOPED_TRACE(expected.message);
        proxy.set_behaviour(behaviour);
        EXPECT_EQ(failure("wss://api.example.test/", {}, proxy.url()), expected);
    }
}

TEST_F(ConnectQwenWebsocket, TunnelStartsAtTheByteAfterTheHead) {
    // The certificate carries the name in the URL, while the proxy leads the tunnel to the local
    // server's port; the TLS check therefore has to use the URL's host and not the address
    // reached.
    const auto cert = qx::testing::TestCa::shared().issue({"dashscope.example.test"});
    FakeWsServer server(echo, cert);
    // A status line without a reason phrase must be accepted as well.
    FakeConnectProxy proxy(FakeConnectProxy::tunnel(server.port(), "HTTP/1.1 200\r\n\r\n"));
    const std::string url = "wss://dashscope.example.test:" + std::to_string(server.port()) + "/api-ws/v1/realtime";
    // The user and password are percent-decoded before they are joined: "us%20er" becomes "us er"
    // and "p%3Ass" becomes "p:ss". Written plainly, the colon in the password would look like a
    // separator in the URL.
    auto conn = connect(url, {{"authorization", "Bearer t"}}, proxy.url("us%20er:p%3Ass"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_TRUE(run(conn->writer().send_text("via proxy")).has_value());
    auto reply = run(conn->reader().next());
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->data, "got via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(*requests[0].header("proxy-authorization"), "Basic " + base64::encode("us er:p:ss"));
}

TEST_F(ConnectQwenWebsocket, TimesOutAfterItsLimit) {
    FakeWsServer server([](WsPeer& p) { p.stay_silent(); }, FakeWsServer::Tls::localhost);
    auto pending = start(connect_qwen_websocket(10s, server.url("/"), {}, std::nullopt, options()));
    // The server must have the connection before the clock moves, so that the limit passes during
    // a handshake the peer leaves unanswered.
    ASSERT_TRUE(pump_until([&] { return server.connections() == 1; }));
    // 9999 ms is one short of the 10 s limit, and the next millisecond reaches it exactly: the
    // attempt may end neither earlier nor later.
    clock.advance(ioc, 9999ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    EXPECT_EQ(pending->value->error(), network("connect timed out after 10s"));
}

TEST_F(ConnectQwenWebsocket, FailuresOnTheWayAreNetwork) {
    FakeWsServer wrong(echo, FakeWsServer::Tls::wrong_host);
    auto f = failure(wrong.url("/"));
    EXPECT_EQ(f.kind, K::Network);
    EXPECT_TRUE(f.message.starts_with("tls: ")) << f.message;

    // This peer takes the upgrade request and then drops the connection without a reply, so the
    // failure falls after connecting. Only the kind is fixed; the message just has to say
    // something.
    FakeWsServer dropping([](WsPeer& p) {
        (void)p.request();
        p.drop();
    });
    f = failure(dropping.url("/"));
    EXPECT_EQ(f.kind, K::Network);
    EXPECT_FALSE(f.message.empty());

    auto opts = options();
    // The build fails and its error travels inside the options; the connect must report that same
    // text as its own failure.
    opts.tls = TlsClientConfig::build("garbage");
    auto r = run(connect_qwen_websocket(10s, wrong.url("/"), {}, std::nullopt, opts));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), network(opts.tls->error()));
}

}  // namespace
}  // namespace qx::net
