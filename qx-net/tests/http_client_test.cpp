#include "qx/net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net_fixture.hpp"
#include "qx/base64.hpp"
#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::net::testing::closed_port;
using qx::testing::FakeConnectProxy;
using qx::testing::FakeHttpServer;
using qx::testing::HttpReply;
using qx::testing::TestCa;
using K = HttpError::Kind;
using Result = std::expected<HttpResponse, HttpError>;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A body whose every byte depends on its position, so that a lost or repeated piece shows.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class HttpClientTest : public testing::NetTest {
protected:
    HttpClient client(HttpClientOptions opts = {}) {
        if (opts.clock == nullptr) opts.clock = &clock;
        auto c = HttpClient::build(std::move(opts));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
        return *c;
    }
    Result send(HttpRequest req, HttpClientOptions opts = {}) { return run(client(std::move(opts)).send(std::move(req))); }
    HttpError failure(HttpRequest req, HttpClientOptions opts = {}) {
        auto r = send(std::move(req), std::move(opts));
        EXPECT_FALSE(r.has_value()) << "status " << (r ? r->status : 0);
        return r ? HttpError{} : r.error();
    }
};

TEST_F(HttpClientTest, PostsAndGetsOverHttpAndHttps) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = tls ? std::make_unique<FakeHttpServer>(TestCa::shared().localhost())
                          : std::make_unique<FakeHttpServer>();
        server->route("POST", "/v1/items",
                      HttpReply::json(201, R"({"id":"i1","n":2})").header("Retry-After", "7").header("X-Two", "a"));
        server->route("GET", "/v1/items/i1", HttpReply::text(200, "plain body"));

        const auto c = client({.user_agent = "Orvandelle/0.1.9 (Linux)"});
        auto posted = run(c.send(HttpRequest::post(server->url("/v1/items?dry=1&x=%20"))
                                     .bearer(Secret("tok-123"))
                                     .header("X-Trace", "t1")
                                     .json(nlohmann::json{{"b", 1}, {"a", "x/y"}})));
        ASSERT_TRUE(posted.has_value()) << posted.error().message;
        EXPECT_EQ(posted->status, 201);
        EXPECT_TRUE(posted->ok());
        EXPECT_EQ(posted->header("retry-after"), "7");
        EXPECT_EQ(posted->header("RETRY-AFTER"), "7");
        EXPECT_EQ(posted->header("x-missing"), std::nullopt);
        const auto doc = posted->json();
        ASSERT_TRUE(doc.has_value()) << doc.error();
        EXPECT_EQ((*doc)["n"], 2);

        auto got = run(c.send(HttpRequest::get(server->url("/v1/items/i1"))));
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->body, "plain body");
        EXPECT_FALSE(got->json().has_value());

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 2u);
        const auto& post = requests[0];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, "/v1/items?dry=1&x=%20");
        EXPECT_EQ(post.path, "/v1/items");
        EXPECT_EQ(post.body, R"({"a":"x/y","b":1})");
        EXPECT_EQ(*post.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(*post.header("content-type"), "application/json");
        EXPECT_EQ(*post.header("content-length"), "17");
        EXPECT_EQ(*post.header("user-agent"), "Orvandelle/0.1.9 (Linux)");
        EXPECT_EQ(*post.header("x-trace"), "t1");
        EXPECT_EQ(*post.header("host"), "127.0.0.1:" + std::to_string(server->port()));
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(requests[1].header("authorization"), nullptr);
    }
}

TEST_F(HttpClientTest, ReadsEveryFramingOfTheReply) {
    const std::string big = patterned(3'000'001);
    const std::pair<const char*, HttpReply> cases[] = {
        {"length", HttpReply::text(200, big)},
        {"chunked", HttpReply::text(200, big).chunked()},
        {"until close", HttpReply::text(200, big).until_close()},
        // Over TLS: the connection ends without close_notify after the whole body.
        {"until an abrupt close", HttpReply::text(200, big).until_close().drop_in_body(big.size())},
        {"empty", HttpReply::text(200, "")},
        {"empty chunked", HttpReply::text(200, "").chunked()},
        {"html error, late", HttpReply::html(503, "<html><body>down</body></html>").after(20ms)},
    };
    for (const bool tls : {false, true}) {
        for (const auto& [name, reply] : cases) {
            SCOPED_TRACE(std::string(name) + (tls ? " over tls" : ""));
            auto server = tls ? std::make_unique<FakeHttpServer>(TestCa::shared().localhost())
                              : std::make_unique<FakeHttpServer>();
            server->route("GET", "/r", reply);
            auto r = send(HttpRequest::get(server->url("/r")));
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->status, reply.status);
            EXPECT_TRUE(r->body == reply.body) << "body of " << r->body.size() << " bytes";
        }
    }
}

TEST_F(HttpClientTest, SendsALargeBodyWhole) {
    FakeHttpServer server;
    server.route("PUT", "/blob", HttpReply::text(204, ""));
    const std::string body = patterned(5'000'000);
    auto r = send(HttpRequest("PUT", server.url("/blob")).body(body, "application/octet-stream"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 204);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].body == body);
}

TEST_F(HttpClientTest, FailuresSayWhatWentWrong) {
    FakeHttpServer plain;
    plain.route("GET", "/drop", HttpReply::dropped());
    plain.route("GET", "/cut", HttpReply::text(200, patterned(100'000)).drop_in_body(50'000));
    plain.route("GET", "/cut-chunked", HttpReply::text(200, patterned(100'000)).chunked().drop_in_body(40'000));
    plain.route("GET", "/reset", HttpReply::reset());
    plain.route("GET", "/reset-in-head", HttpReply::reset("HTTP/1.1 200 OK\r\nContent-"));
    plain.route("GET", "/cut-in-head", HttpReply::bytes("HTTP/1.1 200 OK\r\nContent-"));
    plain.route("GET", "/garbage", HttpReply::bytes("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
    plain.route("GET", "/bad-chunk", HttpReply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    plain.route("GET", "/huge-head", HttpReply::text(200, "x").header("X-Big", std::string(100'000, 'h')));
    plain.route("GET", "/big", HttpReply::text(200, std::string(2000, 'b')));
    FakeHttpServer wrong_host(TestCa::shared().wrong_host());
    const TestCa other_ca;
    FakeHttpServer untrusted(other_ca.localhost());

    struct Case {
        const char* name;
        std::string url;
        K kind;
        std::string message;  // exact, or the start of it when it ends with "*"
        bool answered = false;  // a byte of the reply had arrived
    };
    // Whatever came back, readable or not, says the server had the request: only a
    // request that got nothing back is unanswered.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", K::connect, "connect failed: *"},
        {"untrusted certificate", untrusted.url("/"), K::tls, "tls: certificate verify failed*"},
        {"wrong host name", wrong_host.url("/"), K::tls, "tls: certificate verify failed*"},
        {"tls to a plain server", "https://127.0.0.1:" + std::to_string(plain.port()) + "/", K::tls, "tls: *"},
        {"dropped before the reply", plain.url("/drop"), K::transfer, "connection closed before the reply"},
        {"reset before the reply", plain.url("/reset"), K::transfer, "connection failed: *"},
        {"reset mid-head", plain.url("/reset-in-head"), K::transfer, "connection failed: *", true},
        {"dropped mid-head", plain.url("/cut-in-head"), K::transfer, "connection closed in the middle of the reply",
         true},
        {"dropped mid-body", plain.url("/cut"), K::transfer, "connection closed in the middle of the reply", true},
        {"dropped mid-chunk", plain.url("/cut-chunked"), K::transfer, "connection closed in the middle of the reply",
         true},
        {"garbage status line", plain.url("/garbage"), K::protocol, "invalid reply: *", true},
        {"bad chunk size", plain.url("/bad-chunk"), K::protocol, "invalid reply: *", true},
        {"oversized head", plain.url("/huge-head"), K::too_large, "reply head too large", true},
        {"scheme", "ftp://127.0.0.1/x", K::invalid_request, "URL scheme not supported"},
        {"not a URL", "http//nothing", K::invalid_request, "invalid URL: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = failure(HttpRequest::get(c.url));
        EXPECT_EQ(e.kind, c.kind) << http_error_kind_name(e.kind) << ": " << e.message;
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(e.message.starts_with(c.message.substr(0, c.message.size() - 1))) << e.message;
        } else {
            EXPECT_EQ(e.message, c.message);
        }
        EXPECT_EQ(e.answered, c.answered);
    }
    // A body over the client's limit.
    EXPECT_EQ(failure(HttpRequest::get(plain.url("/big")), {.max_body_bytes = 1999}),
              (HttpError{K::too_large, "reply body too large", true}));
    EXPECT_TRUE(send(HttpRequest::get(plain.url("/big")), {.max_body_bytes = 2000}).has_value());
    // The request's own limit wins over the client's, smaller or larger.
    EXPECT_EQ(failure(HttpRequest::get(plain.url("/big")).max_body_bytes(1999)),
              (HttpError{K::too_large, "reply body too large", true}));
    EXPECT_TRUE(send(HttpRequest::get(plain.url("/big")).max_body_bytes(2000), {.max_body_bytes = 10}).has_value());
}

TEST_F(HttpClientTest, PlainHttpReachesOnlyThisMachine) {
    // A plain server that the proxy would tunnel to under a made-up name.
    FakeHttpServer server;
    server.route("GET", "/v1/me", HttpReply::json(200, R"({"ok":true})"));
    server.route("GET", "/away", HttpReply::text(302, "").header("Location", "http://api.example.test/v1/me"));
    FakeConnectProxy proxy(FakeConnectProxy::tunnel(server.port()));
    const std::string refused = "plain http:// only to this machine (use https://)";
    for (const char* url : {"http://api.example.test/v1/me", "HTTP://10.0.0.7/v1/me"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failure(HttpRequest::get(url).bearer(Secret("tok")), {.proxy = proxy.url()}),
                  (HttpError{K::invalid_request, refused}));
    }
    // A name that starts like a loopback address is not one.
    EXPECT_EQ(failure(HttpRequest::get("http://127.0.0.1.example.test/v1/me"), {.proxy = proxy.url()}),
              (HttpError{K::invalid_request, "invalid URL: URL host is not a name or an address"}));
    // Nor does a redirect lead there in the clear.
    EXPECT_EQ(failure(HttpRequest::get(server.url("/away")).bearer(Secret("tok")).follow_redirects(3),
                      {.proxy = proxy.url()}),
              (HttpError{K::redirect, "redirect to an unusable location", true}));
    EXPECT_EQ(proxy.connections(), 0u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/away");

    // This machine's own addresses keep working.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto r = send(HttpRequest::get(server.url("/v1/me", host)), {.proxy = proxy.url()});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->body, R"({"ok":true})");
    }
}

TEST_F(HttpClientTest, AHeaderThatCannotBeSentStopsTheRequestWithoutShowingIt) {
    FakeHttpServer server;
    const auto e = failure(HttpRequest::get(server.url("/")).bearer(Secret("tok\r\nX-Injected: 1")));
    EXPECT_EQ(e, (HttpError{K::invalid_request, "invalid value for header Authorization"}));
    EXPECT_EQ(failure(HttpRequest::get(server.url("/")).header("Bad Name", "v")).kind, K::invalid_request);
    EXPECT_EQ(failure(HttpRequest("GE T", server.url("/"))).kind, K::invalid_request);
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpClientTest, TheWholeRequestRunsUnderOneDeadlineOnTheRuntimeClock) {
    FakeHttpServer server;
    server.route("GET", "/silent", HttpReply::silent());
    const auto c = client({.timeout = 15s});
    {
        auto pending = start(c.send(HttpRequest::get(server.url("/silent"))));
        ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
        clock.advance(ioc, 15s - 1ms);
        EXPECT_FALSE(pending->done);
        clock.advance(ioc, 1ms);
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        ASSERT_TRUE(pending->value.has_value());
        EXPECT_EQ(pending->value->error(), (HttpError{K::timeout, "request timed out after 15s"}));
    }
    {
        // The request's own limit wins; a proxy that never answers is bounded by it too.
        FakeConnectProxy proxy(FakeConnectProxy::answer_and_hold(""));
        const auto via = client({.proxy = proxy.url(), .timeout = 15s});
        auto pending = start(via.send(HttpRequest::get("https://api.example.test/x").timeout(2500ms)));
        ASSERT_TRUE(pump_until([&] { return proxy.requests().size() == 1; }));
        clock.advance(ioc, 2500ms);
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        EXPECT_EQ(pending->value->error(), (HttpError{K::timeout, "request timed out after 2500ms"}));
    }
}

TEST_F(HttpClientTest, TravelsThroughTheConnectProxy) {
    FakeHttpServer server(TestCa::shared().issue({"api.example.test"}));
    server.route("GET", "/v1/me", HttpReply::json(200, R"({"ok":true})"));
    FakeConnectProxy proxy(FakeConnectProxy::tunnel(server.port()));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"us%20er:p%40ss", "Basic " + base64::encode("us er:p@ss")},
    };
    for (const auto& [userinfo, authorization] : cases) {
        SCOPED_TRACE(userinfo);
        auto r = send(HttpRequest::get("https://api.example.test/v1/me"), {.proxy = proxy.url(userinfo)});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->body, R"({"ok":true})");
        const auto connect = proxy.requests().back();
        EXPECT_EQ(connect.request_line, "CONNECT api.example.test:443 HTTP/1.1");
        const auto* sent = connect.header("proxy-authorization");
        EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, authorization);
        EXPECT_EQ(*server.requests().back().header("host"), "api.example.test");
    }
    // The server's own loopback address never goes through the proxy.
    FakeHttpServer local;
    local.route("GET", "/", HttpReply::text(200, "direct"));
    const auto before = proxy.connections();
    EXPECT_EQ(send(HttpRequest::get(local.url("/")), {.proxy = proxy.url()})->body, "direct");
    EXPECT_EQ(proxy.connections(), before);
}

TEST_F(HttpClientTest, ProxyFailuresNeverShowItsPassword) {
    FakeConnectProxy refusing(FakeConnectProxy::answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    const auto e = failure(HttpRequest::get("https://api.example.test/?key=sk-live"),
                           {.proxy = refusing.url("user:hunter2")});
    EXPECT_EQ(e, (HttpError{K::proxy, "proxy requires authentication (HTTP 407)"}));

    auto bad = HttpClient::build({.proxy = "socks5://user:hunter2@127.0.0.1:1080"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              (HttpError{K::proxy, "proxy scheme socks5:// is not supported (use an http:// CONNECT proxy)"}));

    const auto unreachable = failure(HttpRequest::get("https://api.example.test/?key=sk-live"),
                                     {.proxy = "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port())});
    EXPECT_EQ(unreachable.kind, K::proxy);
    for (const auto& text : {e.message, bad.error().message, unreachable.message}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
    }
}

TEST_F(HttpClientTest, AFailedTlsSetupFailsTheBuild) {
    const auto broken = TlsClientConfig::build("not a certificate");
    ASSERT_FALSE(broken.has_value());
    const auto c = HttpClient::build({.tls = broken});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, K::tls_setup);
    EXPECT_EQ(c.error().message, broken.error());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
    FakeHttpServer other;
    other.route("GET", "/landing", HttpReply::text(200, "landed"));
    FakeHttpServer server;
    server.route("POST", "/start", HttpReply::text(303, "").header("Location", "/next?a=1"));
    server.route("GET", "/next", HttpReply::text(302, "").header("Location", other.url("/landing")));
    server.route("GET", "/loop", HttpReply::text(307, "").header("Location", "/loop"));

    // Not asked: the redirect is the response.
    auto plain = send(HttpRequest::post(server.url("/start")).body("x", "text/plain"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status, 303);
    EXPECT_EQ(plain->header("location"), "/next?a=1");
    EXPECT_EQ(server.requests().size(), 1u);

    // Asked: 303 turns the POST into a GET; the token stays with its own server.
    auto followed = send(HttpRequest::post(server.url("/start"))
                             .body("x", "text/plain")
                             .bearer(Secret("tok"))
                             .follow_redirects(5));
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->body, "landed");
    const auto hops = server.requests();
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[2].method, "GET");
    EXPECT_EQ(hops[2].target, "/next?a=1");
    EXPECT_EQ(hops[2].body, "");
    EXPECT_EQ(*hops[2].header("authorization"), "Bearer tok");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("authorization"), nullptr);

    // The redirects were replies: the request reached the server.
    EXPECT_EQ(failure(HttpRequest::get(server.url("/loop")).follow_redirects(3)),
              (HttpError{K::redirect, "too many redirects", true}));
}

// An interim reply (103 Early Hints, 100 Continue) comes before the reply itself, which
// is the response; an interim reply and then nothing is no response, though the server
// did answer (it had the request).
TEST_F(HttpClientTest, AnInterimReplyIsFollowedByTheResponse) {
    FakeHttpServer server;
    server.route("POST", "/token",
                 HttpReply::bytes("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                  "HTTP/1.1 100 Continue\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok"));
    server.route("POST", "/hints-only", HttpReply::bytes("HTTP/1.1 103 Early Hints\r\n\r\n"));
    auto got = send(HttpRequest::post(server.url("/token")).body("x", "text/plain"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");
    EXPECT_EQ(got->header("x-final"), "yes");
    EXPECT_EQ(got->header("link"), std::nullopt);
    EXPECT_EQ(failure(HttpRequest::post(server.url("/hints-only")).body("x", "text/plain")),
              (HttpError{K::transfer, "connection closed before the reply", true}));
}

class HttpDownload : public HttpClientTest {
protected:
    qx::testing::TempDir dir;
    std::filesystem::path target() const { return dir.path() / "pkg.bin"; }
};

TEST_F(HttpDownload, StreamsToTheFileWithProgress) {
    const std::string body = patterned(1'500'000);
    FakeHttpServer server(TestCa::shared().localhost());
    server.route("GET", "/sized", HttpReply::text(200, body, "application/octet-stream"));
    server.route("GET", "/chunked", HttpReply::text(200, body, "application/octet-stream").chunked());
    for (const bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "sized" : "chunked");
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        auto r = run(client().download(HttpRequest::get(server.url(sized ? "/sized" : "/chunked")), target(),
                                       [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                           seen.emplace_back(got, total);
                                       }));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body.empty());
        EXPECT_TRUE(read_file(target()) == body);
        EXPECT_FALSE(std::filesystem::exists(target().string() + ".part"));
        ASSERT_GE(seen.size(), 2u);
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
        EXPECT_EQ(seen.back().first, body.size());
        for (const auto& [got, total] : seen) {
            EXPECT_EQ(total, sized ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
        }
    }
}

// What this process holds open without close-on-exec, so that a program started while
// it is open would inherit it: the file's path, or "socket to port N" for a connected
// socket.
std::vector<std::string> inheritable_descriptors() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.ss_family == AF_INET) {
            out.push_back("socket to port " + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)));
            continue;
        }
        std::error_code ec;
        out.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
    }
    return out;
}

// While a download runs, neither its file nor its connection would reach a program
// this process started.
TEST_F(HttpDownload, NeitherTheFileNorTheConnectionIsInheritedByAProgramStartedMeanwhile) {
    FakeHttpServer server;
    server.route("GET", "/p", HttpReply::text(200, patterned(300'000), "application/octet-stream"));
    std::vector<std::string> held;
    auto r = run(client().download(HttpRequest::get(server.url("/p")), target(),
                                   [&](std::uint64_t, std::optional<std::uint64_t>) {
                                       if (held.empty()) held = inheritable_descriptors();
                                   }));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string part = std::filesystem::weakly_canonical(target()).string() + ".part";
    EXPECT_EQ(std::count(held.begin(), held.end(), part), 0) << ::testing::PrintToString(held);
    EXPECT_EQ(std::count(held.begin(), held.end(), "socket to port " + std::to_string(server.port())), 0)
        << ::testing::PrintToString(held);
}

TEST_F(HttpDownload, AnInterruptedDownloadLeavesTheOldFile) {
    {
        std::ofstream(target(), std::ios::binary) << "previous version";
    }
    FakeHttpServer server;
    server.route("GET", "/cut", HttpReply::text(200, patterned(400'000)).drop_in_body(200'000));
    server.route("GET", "/gone", HttpReply::html(404, "<h1>no such package</h1>"));
    std::uint64_t last = 0;
    auto cut = run(client().download(HttpRequest::get(server.url("/cut")), target(),
                                     [&](std::uint64_t got, std::optional<std::uint64_t>) { last = got; }));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), (HttpError{K::transfer, "connection closed in the middle of the reply", true}));
    EXPECT_GT(last, 0u);
    EXPECT_EQ(read_file(target()), "previous version");
    EXPECT_FALSE(std::filesystem::exists(target().string() + ".part"));

    // Another status: the reply is returned, the file is not touched.
    auto gone = run(client().download(HttpRequest::get(server.url("/gone")), target()));
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, "<h1>no such package</h1>");
    EXPECT_EQ(read_file(target()), "previous version");

    // A download that stalls ends at the deadline, the old file kept.
    server.route("GET", "/stall", HttpReply::silent());
    auto pending = start(client({.timeout = 30s}).download(HttpRequest::get(server.url("/stall")), target()));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 3; }));
    clock.advance(ioc, 30s);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    EXPECT_EQ(pending->value->error().kind, K::timeout);
    EXPECT_EQ(read_file(target()), "previous version");
}

TEST_F(HttpDownload, AFileThatCannotBeWrittenIsAFileError) {
    FakeHttpServer server;
    server.route("GET", "/p", HttpReply::text(200, "data"));
    auto r = run(client().download(HttpRequest::get(server.url("/p")), dir.path() / "missing" / "pkg.bin"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::file);
    EXPECT_TRUE(r.error().message.starts_with("cannot open download file: ")) << r.error().message;
}

}  // namespace
}  // namespace qx::net
