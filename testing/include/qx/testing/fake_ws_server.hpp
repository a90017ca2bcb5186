#pragma once

// A scriptable WebSocket server on 127.0.0.1 for client tests (ws, or wss with a
// certificate of the test CA). Every TCP connection it accepts runs the script on a
// thread of its own, with a WsPeer that performs each step only when the script asks
// for it, so a script can also misbehave at any point:
//
//     qx::testing::FakeWsServer server([](qx::testing::WsPeer& peer) {
//         if (!peer.request().header("authorization")) { peer.refuse(401, "no key"); return; }
//         peer.accept();
//         while (auto m = peer.read()) {                 // what the client sent
//             if (m->kind == qx::testing::WsPeerMessage::Kind::close) return;
//             peer.send_text("got " + m->data);
//         }
//     }, qx::testing::FakeWsServer::Tls::localhost);
//     connect_to(server.url("/realtime?model=x"));
//
// A client trusts the wss servers through the test CA's root (in qx-net tests:
// qx::net::use_process_tls_roots(TestCa::shared().root_pem()) before the first connect).
// When a script returns, the connection is dropped (TCP closed, no close frame); a
// script that throws is recorded in failures(). Destroying the server closes every
// connection, wakes every waiting script and joins the threads.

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

// The HTTP upgrade request a client sent (or a plain HTTP request a service answers
// itself, see FakeOpenAiPeer's chat completions).
struct WsUpgradeRequest {
    std::string target;                                       // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
    std::string method;                                       // "GET" for an upgrade
    std::string body;                                         // empty for an upgrade

    // The value of the first header of this name (case-blind); nullptr when absent.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// One message the server read from the client.
struct WsPeerMessage {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string data;                     // the payload of a text or binary message
    std::optional<std::uint16_t> code;    // close: the close code, absent when the frame had none
    std::string reason;                   // close: the close reason
};

// The server's side of one connection, used by the script on its own thread. Each
// step runs the TLS handshake and reads the upgrade request first when that has not
// happened yet. I/O failures throw std::runtime_error, except in read().
class WsPeer {
public:
    virtual ~WsPeer() = default;

    // The client's upgrade request.
    virtual const WsUpgradeRequest& request() = 0;
    // Completes the upgrade (101).
    virtual void accept() = 0;
    // Answers the upgrade with this HTTP status and body instead, then closes.
    virtual void refuse(unsigned status, std::string_view body) = 0;
    // Never answers (not even the TLS handshake when it has not run yet); returns once
    // the server is being destroyed.
    virtual void stay_silent() = 0;
    // Closes the TCP connection at once: no close frame, no TLS close_notify.
    virtual void drop() = 0;

    // After accept(): the next message; a close message when the client's close frame
    // arrived (the close handshake is then complete, unless the client shut its socket
    // before the answer could be written); nullopt when the connection ended otherwise.
    virtual std::optional<WsPeerMessage> read() = 0;
    virtual void send_text(std::string_view text) = 0;
    virtual void send_binary(std::string_view bytes) = 0;
    virtual void ping(std::string_view payload) = 0;
    // Sends a close frame with this code and reason and waits for the client's.
    virtual void close(std::uint16_t code, std::string_view reason) = 0;
    // Sends a close frame without code and reason and waits for the client's.
    virtual void close_without_code() = 0;
};

class FakeWsServer {
public:
    using Script = std::function<void(WsPeer&)>;
    // The certificate of a wss server: none (ws), TestCa::shared().localhost() or
    // TestCa::shared().wrong_host().
    enum class Tls { none, localhost, wrong_host };

    explicit FakeWsServer(Script script, Tls tls = Tls::none);
    // A wss server with this certificate (for example one for a made-up host name
    // reached through a proxy).
    FakeWsServer(Script script, TestCert cert);
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    // Replaces the script for the connections accepted from now on.
    void set_script(Script script);

    // The listening port on 127.0.0.1.
    [[nodiscard]] std::uint16_t port() const;
    // "ws://127.0.0.1:{port}{path}", or wss:// for a TLS server; `host` replaces
    // 127.0.0.1 in the URL (the server still listens on 127.0.0.1 only).
    [[nodiscard]] std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // TCP connections accepted so far.
    [[nodiscard]] std::size_t connections() const;
    // The upgrade requests read so far, in order.
    [[nodiscard]] std::vector<WsUpgradeRequest> requests() const;
    // Every message any peer read so far, in order.
    [[nodiscard]] std::vector<WsPeerMessage> received() const;
    // The payloads of the pings any peer read so far, in order.
    [[nodiscard]] std::vector<std::string> pings() const;
    // The texts of the exceptions scripts threw.
    [[nodiscard]] std::vector<std::string> failures() const;

    // Blocks until `pred` holds for this server (checked on every change) or `limit`
    // passes (real time: this waits for the server's threads, it measures nothing);
    // returns whether it holds.
    bool wait_until(const std::function<bool(const FakeWsServer&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qx::testing
