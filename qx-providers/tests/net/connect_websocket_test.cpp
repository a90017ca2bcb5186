/*
 * Drives connect_websocket, and the reader and writer of the connection it gives, against scripted
 * WebSocket servers and CONNECT proxies on the local machine. A test starts a fake peer with a
 * behaviour, runs the client coroutine on the fixture's io_context, then compares what the client
 * got with what the peer recorded. Work that ends by itself goes through run; work that must be
 * seen while pending goes through start, with pump_until and manual steps of the fixture's clock,
 * so a ten second limit costs no real waiting. Failures are mostly compared as a kind plus the
 * full message, so the wording is part of what is checked.
 */
#include "qx/providers/connect_websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net_fixture.hpp"
#include "qx/base64.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_ws_server.hpp"

namespace qx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::net::testing::closed_port;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;
using qx::testing::WsPeerMessage;
using providers::connect_websocket;
using providers::WsFailure;
using K = WsFailure::Kind;
using Result = std::expected<WsConnection, WsFailure>;

// Reads every item until the connection ends.
asio::awaitable<std::vector<WsIncoming>> drain(WsReader& reader) {
    // Two layers are unpacked here: an empty result from next() ends the loop, while an item that
    // holds an error is kept in the list. A broken connection therefore shows up as the last
    // element.
    std::vector<WsIncoming> items;
    while (auto item = co_await reader.next()) items.push_back(std::move(*item));
    co_return items;
}

// Accepts and answers each text with "got {text}" until the client closes.
void echo(WsPeer& peer) {
    // The upgrade has to be answered before any message can be read. The loop ends either on a
    // close message or when read() gives nothing.
    peer.accept();
    while (auto m = peer.read()) {
        if (m->kind == WsPeerMessage::Kind::close) return;
        peer.send_text("got " + m->data);
    }
}

// Turns a connect into one call that returns its outcome. Tests that need to watch a connect while
// it is pending bypass these helpers and pass connect_websocket to start themselves.
class ConnectWebsocket : public testing::NetTest {
protected:
    Result connect(const std::string& url, std::optional<std::string> proxy = std::nullopt,
                   std::optional<ConnectOptions> opts = std::nullopt) {
        auto req = WsRequest::from_url(url);
        EXPECT_TRUE(req.has_value()) << url;
        return run(connect_websocket(std::move(*req), std::move(proxy), opts.value_or(options())));
    }
    // An unexpected success is recorded and answered with a default WsFailure, so the caller can
    // still compare; the opened connection is dropped on return.
    WsFailure failure(const std::string& url, std::optional<std::string> proxy = std::nullopt,
                      std::optional<ConnectOptions> opts = std::nullopt) {
        auto r = connect(url, std::move(proxy), std::move(opts));
        EXPECT_FALSE(r.has_value()) << url;
        return r ? WsFailure{} : r.error();
    }
    // Sends `text` and returns the first text the server answers.
    std::string round_trip(WsConnection& conn, const std::string& text) {
        EXPECT_TRUE(run(conn.writer().send_text(text)).has_value());
        auto item = run(conn.reader().next());
        // No item and an item with an error both become this marker, which can't be mistaken for
        // an echo because echoes begin with "got ".
        if (!item || !*item) return "<no answer>";
        return (*item)->data;
    }
};

TEST_F(ConnectWebsocket, OpensWsAndWssAndCarriesTheRequest) {
    for (auto tls : {FakeWsServer::Tls::none, FakeWsServer::Tls::localhost}) {
        FakeWsServer server(echo, tls);
        auto req = WsRequest::from_url(server.url("/v1/realtime?model=m"));
        ASSERT_TRUE(req.has_value());
        // The header is set before the request is moved into the connect, and must arrive at the
        // server unchanged in the upgrade request.
        ASSERT_TRUE(req->set_header("authorization", "Bearer k1"));
        auto conn = run(connect_websocket(std::move(*req), std::nullopt, options()));
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        EXPECT_EQ(conn->response().status, 101u);
        EXPECT_EQ(round_trip(*conn, "hello"), "got hello");

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/v1/realtime?model=m");
        ASSERT_NE(requests[0].header("authorization"), nullptr);
        EXPECT_EQ(*requests[0].header("authorization"), "Bearer k1");
        EXPECT_EQ(*requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
        // A null pointer means the header was not sent: this request asks for no subprotocol, so
        // none may be offered.
        EXPECT_EQ(requests[0].header("sec-websocket-protocol"), nullptr);
    }
}

TEST_F(ConnectWebsocket, ChecksTheCertificateAgainstTheHostName) {
    {
        FakeWsServer server(echo, FakeWsServer::Tls::localhost);
        auto conn = connect(server.url("/", "localhost"));
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
    }
    for (const char* host : {"127.0.0.1", "localhost"}) {
        FakeWsServer server(echo, FakeWsServer::Tls::wrong_host);
        const auto f = failure(server.url("/", host));
        EXPECT_EQ(f.kind, K::Network);
        EXPECT_TRUE(f.message.starts_with("tls: ")) << f.message;
        EXPECT_NE(f.message.find("certificate verify failed"), std::string::npos) << f.message;
        // The handshake fails before any HTTP is sent, so a request and the credentials in its
        // headers never reach a host with the wrong certificate.
        EXPECT_TRUE(server.requests().empty());
    }
    {
        // A certificate of another CA is refused as well.
        qx::testing::TestCa other;
        // The name on this certificate fits; only its issuer differs, so the refusal comes from
        // the chain and not from the host check.
        FakeWsServer server(echo, other.localhost());
        EXPECT_TRUE(failure(server.url("/")).message.starts_with("tls: "));
    }
}

TEST_F(ConnectWebsocket, DeliversMessagesAndEveryEndingOfTheServer) {
    // The `ending` function is the server's last act, and `last` is the item the reader must
    // deliver for it.
    struct Case {
        const char* name;
        std::function<void(WsPeer&)> ending;
        WsIncoming last;
    };
    // A close from the peer arrives as a message, with a frame only if a code was sent. A dropped
    // socket arrives as an error of kind reset instead, so a consumer can tell the two apart.
    const Case cases[] = {
        {"close with code", [](WsPeer& p) { p.close(1011, "quota exceeded"); },
         WsMessage{WsMessage::Kind::close, {}, CloseFrame{1011, "quota exceeded"}}},
        {"close without code", [](WsPeer& p) { p.close_without_code(); },
         WsMessage{WsMessage::Kind::close, {}, std::nullopt}},
        {"drop", [](WsPeer& p) { p.drop(); }, std::unexpected(WsError{WsError::Kind::reset, {}})},
    };
    for (auto tls : {FakeWsServer::Tls::none, FakeWsServer::Tls::localhost}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls == FakeWsServer::Tls::none ? " ws" : " wss"));
            FakeWsServer server([&](WsPeer& p) {
                p.accept();
                p.send_text("one");
                // The length is given because the first byte is zero, which would otherwise end
                // the literal early. The payload is also not valid UTF-8, so it must pass through
                // as raw bytes.
                p.send_binary(std::string("\x00\xff", 2));
                p.ping("are you there");
                c.ending(p);
            }, tls);
            auto conn = connect(server.url("/"));
            ASSERT_TRUE(conn.has_value()) << conn.error().message;
            const auto items = run(drain(conn->reader()));
            // Text, binary, ping and the ending make four: pings are handed to the consumer too,
            // not swallowed by the reader.
            ASSERT_EQ(items.size(), 4u);
            EXPECT_EQ(items[0], (WsMessage{WsMessage::Kind::text, "one", std::nullopt}));
            EXPECT_EQ(items[1], (WsMessage{WsMessage::Kind::binary, std::string("\x00\xff", 2), std::nullopt}));
            EXPECT_EQ(items[2], (WsMessage{WsMessage::Kind::ping, "are you there", std::nullopt}));
            EXPECT_EQ(items[3], c.last);
            // Only the dropped connection gets here; its error must also translate into the
            // network failure that users of the provider see.
            if (!items[3]) {
                EXPECT_EQ(WsFailure::from_ws(items[3].error()),
                          (WsFailure{K::Network, "connection reset without closing handshake"}));
            }
        }
    }
}

TEST_F(ConnectWebsocket, RefusedUpgradeKeepsStatusAndBody) {
    struct Case {
        unsigned status;
        std::string body;
        WsFailure expected;
    };
    // The status picks the kind and the body is added after a colon. Blanks around the body are
    // trimmed, an empty body leaves just the status, and a long one is cut: of 400 characters 300
    // remain, followed by an ellipsis.
    const Case cases[] = {
        {401, "  {\"error\":\"invalid key\"}\n", {K::Auth, "HTTP 401: {\"error\":\"invalid key\"}"}},
        {403, "forbidden", {K::Auth, "HTTP 403: forbidden"}},
        {404, "", {K::Unsupported, "HTTP 404"}},
        {429, "slow down", {K::RateLimited, "HTTP 429: slow down"}},
        {503, "", {K::Network, "HTTP 503"}},
        {400, std::string(400, 'x'), {K::Protocol, "HTTP 400: " + std::string(300, 'x') + "\u2026"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeWsServer server([&](WsPeer& p) { p.refuse(c.status, c.body); });
        EXPECT_EQ(failure(server.url("/")), c.expected);
    }
}

TEST_F(ConnectWebsocket, TimesOutAfterTenSecondsOnTheClock) {
    for (auto tls : {FakeWsServer::Tls::none, FakeWsServer::Tls::localhost}) {
        FakeWsServer server([](WsPeer& p) { p.stay_silent(); }, tls);
        auto req = WsRequest::from_url(server.url("/"));
        auto pending = start(connect_websocket(std::move(*req), std::nullopt, options()));
        // Waiting for the server to see the connection makes sure the clock moves while the
        // connect is stuck on a silent peer, not before it has got that far.
        ASSERT_TRUE(pump_until([&] { return server.connections() == 1; }));
        // At 9.999 s the connect must still be pending, and the next millisecond ends it, so the
        // limit is exactly ten seconds.
        clock.advance(ioc, 10s - 1ms);
        EXPECT_FALSE(pending->done);
        clock.advance(ioc, 1ms);
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        ASSERT_TRUE(pending->value.has_value());
        ASSERT_FALSE(pending->value->has_value());
        EXPECT_EQ(pending->value->error(), (WsFailure{K::Network, "connect timed out after 10s"}));
    }
    {
        // A proxy that never answers is bounded by the same deadline.
        FakeConnectProxy proxy(FakeConnectProxy::answer_and_hold(""));
        auto req = WsRequest::from_url("wss://api.example.test/");
        auto pending = start(connect_websocket(std::move(*req), proxy.url(), options()));
        // Once the CONNECT request has arrived, the client is waiting for the proxy's reply, which
        // is the phase this case is about.
        ASSERT_TRUE(pump_until([&] { return proxy.requests().size() == 1; }));
        clock.advance(ioc, 10s);
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        EXPECT_EQ(pending->value->error(), (WsFailure{K::Network, "connect timed out after 10s"}));
    }
}

TEST_F(ConnectWebsocket, AFailedTlsBuildFailsEveryConnectAtOnce) {
    const auto broken = TlsClientConfig::build("not a certificate");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("tls setup: ")) << broken.error();
    FakeWsServer server(echo);
    auto opts = options();
    // The options carry the whole result of the build, so a failed one travels as a value and is
    // reported by each connect that uses it.
    opts.tls = broken;
    for (const std::string& url : {server.url("/"), "wss://127.0.0.1:" + std::to_string(server.port()) + "/"}) {
        EXPECT_EQ(failure(url, std::nullopt, opts), (WsFailure{K::Network, broken.error()}));
    }
    // No connection at all means the TLS result is looked at before a socket reaches the server.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ConnectWebsocket, TheProcessTlsConfigurationIsBuiltOnce) {
    const auto& a = tls_client_config();
    const auto& b = tls_client_config();
    ASSERT_TRUE(a.has_value());
    // Equal addresses show that both calls return the same object, not two equal ones.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(*a, *b);
    // The configuration already exists because of the calls above, so other roots are turned down;
    // this check has to come after them.
    EXPECT_FALSE(use_process_tls_roots("other roots"));
}

TEST_F(ConnectWebsocket, EndpointPortsAndSchemes) {
    // A proxy that refuses everything ends each connect right after CONNECT, so the request line
    // can be read without the named host having to exist.
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    const std::pair<const char*, const char*> cases[] = {
        {"wss://api.example.test/x", "CONNECT api.example.test:443 HTTP/1.1"},
        {"ws://api.example.test/x", "CONNECT api.example.test:80 HTTP/1.1"},
        {"wss://api.example.test:8443/x", "CONNECT api.example.test:8443 HTTP/1.1"},
        {"ws://api.example.test:443/x", "CONNECT api.example.test:443 HTTP/1.1"},
        {"ws://[2001:db8::1]/x", "CONNECT [2001:db8::1]:80 HTTP/1.1"},
    };
    // Without a port in the URL, wss gives 443 and ws gives 80. A written port wins, even where it
    // is the other scheme's default, and an IPv6 address keeps its brackets.
    for (const auto& [url, line] : cases) {
        EXPECT_EQ(failure(url, proxy.url()), (WsFailure{K::Network, "proxy refused CONNECT (HTTP 403)"}));
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_EQ(proxy.requests().back().request_line, line);
        const std::string authority = std::string(line).substr(8, std::string(line).size() - 17);
        const auto requests = proxy.requests();
        EXPECT_EQ(*requests.back().header("host"), authority);
    }

    EXPECT_EQ(failure("http://127.0.0.1/x"), (WsFailure{K::Protocol, "endpoint URL must use ws:// or wss://"}));
    FakeWsServer server(echo);
    // With a port in the URL the same scheme is refused with another message, though the kind
    // stays Protocol. No upgrade request may reach the server in either case.
    EXPECT_EQ(failure("http://127.0.0.1:" + std::to_string(server.port()) + "/x"),
              (WsFailure{K::Protocol, "invalid endpoint URL: URL scheme not supported"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectWebsocket, ProxyDecision) {
    // Server and proxy run side by side, so the outcome tells the route: an opened connection went
    // direct, a 403 message came through the proxy.
    FakeWsServer server(echo);
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    const auto port = std::to_string(server.port());
    // No proxy, a blank one, or a loopback endpoint: direct.
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>(""),
                                                     std::optional<std::string>("  \t ")}) {
        EXPECT_TRUE(connect(server.url("/"), setting).has_value());
    }
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1"}) {
        EXPECT_TRUE(connect(std::string("ws://") + host + ":" + port + "/", proxy.url()).has_value()) << host;
    }
    for (const char* host : {"127.5.6.7", "[::1]"}) {
        // Direct (nothing listens there, so it fails), never through the proxy.
        (void)connect(std::string("ws://") + host + ":" + std::to_string(closed_port()) + "/", proxy.url());
    }
    // This count must be read before the cases below, which do use the proxy. It is also the real
    // check for the two addresses above, whose results are ignored.
    EXPECT_EQ(proxy.connections(), 0u);
    // Anything else goes through the proxy.
    for (const char* host : {"localhost.example", "128.0.0.1"}) {
        EXPECT_EQ(failure(std::string("ws://") + host + ":" + port + "/", proxy.url()).message,
                  "proxy refused CONNECT (HTTP 403)");
        EXPECT_EQ(proxy.requests().back().request_line, std::string("CONNECT ") + host + ":" + port + " HTTP/1.1");
    }
    // A setting without a scheme is an http proxy.
    (void)failure("ws://api.example.test/", "127.0.0.1:" + std::to_string(proxy.port()));
    // Two hosts from the loop and the setting without a scheme make three requests.
    EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST_F(ConnectWebsocket, UnusableProxySettings) {
    // An empty expected message marks the case whose text ends in a system error; there only the
    // prefix is compared.
    const std::pair<std::string, WsFailure> cases[] = {
        {"https://127.0.0.1:1",
         {K::Unsupported, "proxy scheme https:// is not supported (use an http:// CONNECT proxy)"}},
        {"socks5://127.0.0.1:1080",
         {K::Unsupported, "proxy scheme socks5:// is not supported (use an http:// CONNECT proxy)"}},
        {"http://:3128", {K::Network, "proxy URL has no host"}},
        {"http://127.0.0.1:" + std::to_string(closed_port()), {K::Network, ""}},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        const auto f = failure("wss://api.example.test/", setting);
        EXPECT_EQ(f.kind, expected.kind);
        if (!expected.message.empty()) {
            EXPECT_EQ(f.message, expected.message);
        } else {
            EXPECT_TRUE(f.message.starts_with("proxy connect failed: ")) << f.message;
        }
    }
    // The blank in the host makes the setting unparsable. It stands apart from the table because
    // the parser's own words follow the prefix.
    const auto f = failure("wss://api.example.test/", "http://pro xy:1");
    EXPECT_EQ(f.kind, K::Network);
    EXPECT_TRUE(f.message.starts_with("invalid proxy URL: ")) << f.message;
}

TEST_F(ConnectWebsocket, ProxyAuthorizationIsSentDecoded) {
    FakeConnectProxy proxy(FakeConnectProxy::answer("HTTP/1.1 403 Forbidden\r\n\r\n"));
    // A name without a password is sent with an empty one, as "user:". Without a name no header is
    // sent, even if a password is given.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"user", "Basic " + base64::encode("user:")},
        {":secret", std::nullopt},
        {"user:pa55", "Basic " + base64::encode("user:pa55")},
        // Written percent-encoded in the URL, sent as the text it stands for.
        {"us%20er:p%40ss", "Basic " + base64::encode("us er:p@ss")},
    };
    for (const auto& [userinfo, header] : cases) {
        SCOPED_TRACE(userinfo);
        (void)failure("wss://api.example.test/", proxy.url(userinfo));
        const auto requests = proxy.requests();
        const auto* sent = requests.back().header("proxy-authorization");
        if (header) {
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(*sent, *header);
        } else {
            EXPECT_EQ(sent, nullptr);
        }
    }
}

TEST_F(ConnectWebsocket, ProxyReplies) {
    // Status 407 has its own message and the redirect counts as a refusal. The oversized heads are
    // sent on a connection that is held open, so the size limit has to end the wait and not a
    // close. A 200 line alone is not enough: if the proxy closes before the blank line, the
    // connect fails.
    const std::pair<FakeConnectProxy::Behaviour, std::string> cases[] = {
        {FakeConnectProxy::answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
         "proxy requires authentication (HTTP 407)"},
        {FakeConnectProxy::answer("HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n"), "proxy refused CONNECT (HTTP 302)"},
        {FakeConnectProxy::answer("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "proxy sent an invalid response"},
        {FakeConnectProxy::answer_and_hold(std::string(8192, 'a')), "proxy response head too large"},
        {FakeConnectProxy::answer_and_hold("HTTP/1.1 200 OK\r\n" + std::string(8200, 'a')),
         "proxy response head too large"},
        {FakeConnectProxy::answer("HTTP/1.1 200 OK\r\n"), "proxy closed the connection"},
        {FakeConnectProxy::answer(""), "proxy closed the connection"},
    };
    for (const auto& [behaviour, message] : cases) {
        SCOPED_TRACE(message);
        FakeConnectProxy proxy(behaviour);
        EXPECT_EQ(failure("wss://api.example.test/", proxy.url()), (WsFailure{K::Network, message}));
    }
}

TEST_F(ConnectWebsocket, TunnelsThroughTheProxy) {
    // The certificate names the host in the URL although the server listens locally, so the
    // connect succeeds only if TLS inside the tunnel is checked against that host and not the
    // proxy's address.
    const auto cert = qx::testing::TestCa::shared().issue({"api.example.test"});
    FakeWsServer server(echo, cert);
    // Any HTTP version; a head of exactly 8192 bytes is accepted.
    const std::string head_prefix = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // The prefix has 24 bytes and the closing blank line needs 4, so 8164 padding bytes bring the
    // head to the limit. In ProxyReplies the same size without an end is refused.
    const std::string full_head = head_prefix + std::string(8192 - head_prefix.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(full_head.size(), 8192u);
    for (const std::string& reply : {std::string("HTTP/1.0 200 Connection established\r\n\r\n"), full_head}) {
        FakeConnectProxy proxy(FakeConnectProxy::tunnel(server.port(), reply));
        const std::string url = "wss://api.example.test:" + std::to_string(server.port()) + "/rt";
        auto conn = connect(url, proxy.url("user:pw"));
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        EXPECT_EQ(round_trip(*conn, "through"), "got through");
        const auto requests = server.requests();
        // The upgrade sent through the tunnel names the final host and port, not those of the
        // proxy.
        EXPECT_EQ(*requests.back().header("host"), "api.example.test:" + std::to_string(server.port()));
    }
}

TEST_F(ConnectWebsocket, WriterSendsPingsAndCloses) {
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        while (auto m = p.read()) {
            if (m->kind == WsPeerMessage::Kind::close) return;
        }
    });
    auto conn = connect(server.url("/"));
    ASSERT_TRUE(conn.has_value());
    // Splitting consumes the connection; from here on reading and writing go through two separate
    // objects.
    auto [reader, writer] = std::move(*conn).split();
    EXPECT_TRUE(run(writer.send_binary(std::string("\x01\x02", 2))).has_value());
    // Eight bytes with leading zeros need an explicit length, and the pong must bring back the
    // same payload in full.
    EXPECT_TRUE(run(writer.send_ping(std::string("\0\0\0\0\0\0\0\x07", 8))).has_value());
    auto pong = run(reader.next());
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ(**pong, (WsMessage{WsMessage::Kind::pong, std::string("\0\0\0\0\0\0\0\x07", 8), std::nullopt}));

    EXPECT_TRUE(run(writer.close(1000, "client closed", 300ms)).has_value());
    // Three things were sent but two are recorded: the binary message and the close. The ping is
    // answered without appearing in received().
    ASSERT_TRUE(server.wait_until([](const FakeWsServer& s) { return s.received().size() == 2; }));
    const auto got = server.received();
    EXPECT_EQ(got[0].data, std::string("\x01\x02", 2));
    EXPECT_EQ(got[1].kind, WsPeerMessage::Kind::close);
    EXPECT_EQ(got[1].code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(got[1].reason, "client closed");

    // Once closed, the writer refuses further use with an error: a late send maps to "connection
    // closed", and a second close fails as well.
    const auto after = run(writer.send_text("late"));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(WsFailure::from_ws(after.error()), (WsFailure{K::Network, "connection closed"}));
    EXPECT_FALSE(run(writer.close(1000, "again", 300ms)).has_value());
}

TEST_F(ConnectWebsocket, CloseWaitsAtMostItsLimit) {
    // The server never reads again, so the closing handshake never completes.
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        p.stay_silent();
    });
    auto conn = connect(server.url("/"));
    ASSERT_TRUE(conn.has_value());
    // Started and not run to its end, because only a step of the clock can finish it.
    auto pending = start(conn->writer().close(1000, "client closed", 300ms));
    // The timer must be registered before the clock moves; otherwise the 300 ms would start
    // counting from the later time and the checks below would miss the limit.
    testing::NetTest::pump_until([&] { return clock.pending_timers() > 0; });
    clock.advance(ioc, 299ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    // The reader sees the connection end, closed by us.
    const auto items = run(drain(conn->reader()));
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back().has_value());
    // The kind is closed, as opposed to the reset that a drop by the peer gives, so the reader can
    // tell who ended the connection.
    EXPECT_EQ(items.back().error().kind, WsError::Kind::closed);
}

TEST_F(ConnectWebsocket, CloseCrossingThePeersCloseEndsBothSides) {
    // The server's close frame is already buffered, behind messages the consumer has
    // not taken yet, when our close starts writing ours; the reader then meets the
    // peer's close while our close holds the writing side. Both must still end: at the
    // latest when the close's limit passes, and the reader then sees the end.
    constexpr int kMessages = 65;  // a full incoming queue, and one more in the reader's hands
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        // The server holds back until it gets "go", so the flood starts only after the client has
        // split the connection.
        if (!p.read()) return;
        for (int i = 0; i < kMessages; ++i) p.send_text("m");
        p.close(1001, "going away");
    });
    auto conn = connect(server.url("/"));
    ASSERT_TRUE(conn.has_value());
    auto [reader, writer] = std::move(*conn).split();
    ASSERT_TRUE(run(writer.send_text("go")).has_value());
    // A real sleep, since the server isn't driven by the test's clock.
    std::this_thread::sleep_for(50ms);  // everything the server sends is on its way
    // With 64 of the 65 messages queued the queue is full. The short pump after this lets the
    // reader take the last one and block, leaving the peer's close unread behind it.
    ASSERT_TRUE(pump_until([&] { return reader.queue().size() == kMessages - 1; }));
    pump_for(5ms);

    // The close has to start before the drain: draining frees the queue, and the reader then
    // reaches the peer's close while ours is already under way.
    auto closed = start(writer.close(1000, "client closed", 300ms));
    auto items = start(drain(reader));
    pump_for(5ms);
    clock.advance(ioc, 300ms);
    ASSERT_TRUE(pump_until([&] { return closed->done && items->done; }));
    ASSERT_TRUE(items->value.has_value());
    // A lower bound: the 64 queued messages must arrive, while what follows them depends on how
    // the two closes cross.
    EXPECT_GE(items->value->size(), static_cast<std::size_t>(kMessages - 1));
}

TEST_F(ConnectWebsocket, DroppingTheConnectionClosesTheSocket) {
    // Atomic because the server's handler sets it while the test reads it, and declared before the
    // server so that it outlives the handler's use.
    std::atomic<bool> ended{false};
    FakeWsServer server([&](WsPeer& p) {
        p.accept();
        while (p.read()) {
        }
        ended = true;
    });
    {
        // The connection is destroyed at the end of this block without a call to close(), which is
        // the case under test.
        auto conn = connect(server.url("/"));
        ASSERT_TRUE(conn.has_value());
    }
    // The loop must run once more so that handlers left by the destroyed connection can finish;
    // the wait below watches only the server and doesn't drive this io_context.
    qx::rt::run_until_idle(ioc);
    // The server's read ends once the client's socket is shut.
    EXPECT_TRUE(server.wait_until([&](const FakeWsServer&) { return ended.load(); }));
}

}  // namespace
}  // namespace qx::net
