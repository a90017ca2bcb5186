// Starts the fakes without any test framework and talks to the HTTP fake over a plain
// socket: exits 0 when it answered as scripted and logged the request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qx/testing/fake_connect_proxy.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/test_ca.hpp"

namespace {

// Sends `request` to 127.0.0.1:port and returns everything read until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // A failed connect or a short send leaves the reply empty, which main then reports as an
    // unexpected status line rather than as a socket error.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        // Reads until recv gives 0 (the server closed) or a negative value (an error). The request
        // must therefore ask for "Connection: close": on a kept-alive connection this loop would
        // go on waiting.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

int fail(const char* what) {
    std::fprintf(stderr, "fakes probe: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    using qx::testing::HttpReply;
    qx::testing::FakeHttpServer http;
    http.route("POST", "/ping", HttpReply::json(201, R"({"pong":true})"));
    // Must exist before the proxy, whose tunnel takes its port. Nothing connects to either of them
    // here; the probe only shows that both start and stop.
    qx::testing::FakeWsServer ws([](qx::testing::WsPeer& peer) { peer.accept(); },
                                 qx::testing::FakeWsServer::Tls::localhost);
    qx::testing::FakeConnectProxy proxy(qx::testing::FakeConnectProxy::tunnel(ws.port()));
    if (qx::testing::TestCa::shared().root_pem().empty()) return fail("no test CA");

    // The query is part of the target but not of the route, so "/ping?x=1" has to match the route
    // "/ping". Content-Length 5 is the length of "hello".
    const std::string reply =
        exchange(http.port(), "POST /ping?x=1 HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n"
                              "Content-Length: 5\r\n\r\nhello");
    if (!reply.starts_with("HTTP/1.1 201 ")) return fail("unexpected status line");
    // Matching the blank line together with the JSON shows that the body is exactly this text,
    // with nothing before it.
    if (!reply.ends_with("\r\n\r\n{\"pong\":true}")) return fail("unexpected body");
    const auto requests = http.requests();
    if (requests.size() != 1 || requests[0].path != "/ping" || requests[0].body != "hello") {
        return fail("request not logged");
    }
    std::puts("fakes probe: ok");
    return 0;
}
