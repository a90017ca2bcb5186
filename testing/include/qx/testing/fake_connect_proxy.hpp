#pragma once

// A fake HTTP CONNECT proxy on 127.0.0.1. It reads each client's request head (up to
// its blank line), records it, and then behaves as scripted: open a tunnel to a local
// port whatever host the client asked for, or answer with any bytes (a 407, a garbage
// line, an endless head) and close or fall silent:
//
//     qx::testing::FakeWsServer server(script);
//     qx::testing::FakeConnectProxy proxy(qx::testing::FakeConnectProxy::tunnel(server.port()));
//     connect_via(proxy.url("user:p%40ss"), "wss://api.example.test/realtime");
//     EXPECT_EQ(*proxy.requests().at(0).header("proxy-authorization"), "Basic ...");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::testing {

// One request head the proxy read.
struct ProxyRequest {
    std::string request_line;                                 // "CONNECT host:443 HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
    std::string head;                                         // the raw head, blank line included

    // The value of the first header of this name (case-blind); nullptr when absent.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

class FakeConnectProxy {
public:
    // What the proxy does after reading a request head.
    struct Behaviour {
        std::string reply;                         // bytes sent first
        std::optional<std::uint16_t> tunnel_to;    // then relay both ways to 127.0.0.1:port
        bool hold = false;                         // no tunnel: stay open and silent instead of closing
    };
    // "HTTP/1.1 200 Connection established" (or the given reply), then a tunnel to port.
    [[nodiscard]] static Behaviour tunnel(std::uint16_t port,
                                          std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n");
    // Sends these bytes, then closes the connection.
    [[nodiscard]] static Behaviour answer(std::string reply);
    // Sends these bytes, then keeps the connection open without sending anything more.
    [[nodiscard]] static Behaviour answer_and_hold(std::string reply);

    explicit FakeConnectProxy(Behaviour behaviour);
    ~FakeConnectProxy();
    FakeConnectProxy(const FakeConnectProxy&) = delete;
    FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

    // Replaces the behaviour for connections accepted from now on.
    void set_behaviour(Behaviour behaviour);

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:{port}", with "{userinfo}@" after the scheme when given.
    [[nodiscard]] std::string url(std::string_view userinfo = "") const;

    // TCP connections accepted so far.
    [[nodiscard]] std::size_t connections() const;
    // The request heads read so far, in order.
    [[nodiscard]] std::vector<ProxyRequest> requests() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qx::testing
