#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 for client tests, plain or TLS with a
// certificate of the test CA. Each route (method and path, the query left out) has a
// script of replies; a reply can be any status, headers and body (HTML, garbage,
// empty, huge), sent with a Content-Length, chunked or ended by closing, after a delay,
// or it can misbehave: raw bytes instead of HTTP, silence, a connection dropped before
// the reply or in the middle of its body, or reset after some bytes. Every request is
// logged exactly as it came.
//
//     qx::testing::FakeHttpServer server(qx::testing::TestCa::shared().localhost());
//     server.route("POST", "/v1/sessions", {qx::testing::HttpReply::json(429, R"({"error":{}})")
//                                               .header("Retry-After", "7"),
//                                           qx::testing::HttpReply::json(200, R"({"id":"s1"})")});
//     call(server.url("/v1/sessions"));                        // https://127.0.0.1:{port}/...
//     EXPECT_EQ(server.requests().at(0).body, R"({"seconds":3})");
//
// Unrouted requests get 404 "not found", or what the fallback handler makes of them. A connection serves requests until the client
// closes it or a reply ends it. Destroying the server closes every connection, wakes
// every silent reply and joins the threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/testing/test_ca.hpp"

namespace qx::testing {

// A request as the server read it.
struct HttpRecordedRequest {
    std::string method;                                        // as sent ("GET")
    std::string target;                                        // path and query as sent
    std::string path;                                          // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
    std::string body;                                          // without chunk framing

    // The value of the first header of this name (case-blind); nullptr when absent.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// One scripted reply.
struct HttpReply {
    // How the body is delimited on the wire.
    enum class Framing { length, chunked, close };
    // How the reply misbehaves.
    enum class Fault {
        none,
        silent,        // never answers; the connection stays open until the server goes
        drop_before,   // closes the connection once the request has been read
        drop_in_body,  // sends the head and `drop_after` bytes of the (framed) body, then closes
        reset,         // sends `raw` (if any), then resets the connection (a TCP RST, no FIN)
    };

    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    std::string body;
    Framing framing = Framing::length;  // a Content-Length given in `headers` is sent instead of the real one
    Fault fault = Fault::none;
    std::size_t drop_after = 0;
    std::chrono::milliseconds delay{0};  // real time before the first byte of the reply
    std::optional<std::string> raw;      // these bytes instead of the reply, then the connection closes

    [[nodiscard]] static HttpReply text(std::uint16_t status, std::string body,
                                        std::string content_type = "text/plain; charset=utf-8");
    [[nodiscard]] static HttpReply json(std::uint16_t status, std::string body);
    [[nodiscard]] static HttpReply html(std::uint16_t status, std::string body);
    [[nodiscard]] static HttpReply bytes(std::string raw_bytes);
    [[nodiscard]] static HttpReply silent();
    [[nodiscard]] static HttpReply dropped();
    // These bytes (none: nothing), then the connection reset.
    [[nodiscard]] static HttpReply reset(std::string first_bytes = {});

    HttpReply& header(std::string name, std::string value);
    HttpReply& chunked();
    HttpReply& until_close();
    HttpReply& after(std::chrono::milliseconds d);
    HttpReply& drop_in_body(std::size_t after_bytes);
};

class FakeHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRecordedRequest&)>;

    // A plain HTTP server.
    FakeHttpServer();
    // An HTTPS server with this certificate (TestCa::shared().localhost(), wrong_host(),
    // or one issued for a made-up host reached through a proxy).
    explicit FakeHttpServer(TestCert cert);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // `method` requests to `path` get this reply every time.
    void route(std::string method, std::string path, HttpReply reply);
    // ... these replies in turn, the last one again for every later request.
    void route(std::string method, std::string path, std::vector<HttpReply> replies);
    // ... what the handler makes of each (called on the connection's thread).
    void route(std::string method, std::string path, Handler handler);
    // Requests that no route matches go to this handler (on the connection's thread)
    // instead of getting 404; routes may be added from inside it.
    void fallback(Handler handler);

    // The listening port on 127.0.0.1.
    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:{port}{path}", or https:// for a TLS server; `host` replaces
    // 127.0.0.1 in the URL (the server still listens on 127.0.0.1 only).
    [[nodiscard]] std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // TCP connections accepted so far.
    [[nodiscard]] std::size_t connections() const;
    // The requests read so far, in order.
    [[nodiscard]] std::vector<HttpRecordedRequest> requests() const;
    // Why connections ended early on the server's side (a failed TLS handshake, a
    // request that is not HTTP), in order.
    [[nodiscard]] std::vector<std::string> failures() const;

    // Blocks until `pred` holds (checked on every change) or `limit` of real time
    // passes; returns whether it holds.
    bool wait_until(const std::function<bool(const FakeHttpServer&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qx::testing
