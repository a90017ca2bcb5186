#pragma once

// A scripted Gemini live-translation service on 127.0.0.1 (ws or wss), built on
// FakeWsServer. It speaks the service's protocol: it reads the client's setup first,
// checks the key the endpoint's query carries (a wrong one is closed with 1008 and an
// invalid-key reason), answers {"setupComplete":{}} and, when the setup asked for
// session resumption, a sessionResumptionUpdate with the handle "handle-{n}" (n: the
// connection's number, from 0); then it records the client's realtimeInput messages.
// Everything else is the test's to script:
//
//     qx::testing::FakeGeminiPeer peer({.api_key = "AIza-test"});
//     connect_to(peer.url());                            // "ws://127.0.0.1:{port}/ws/live"
//     peer.push({FakeGeminiPeer::Action::drop()});       // after the next client message
//     peer.wait_until([](const FakeGeminiPeer& p) { return p.inputs().size() >= 3; });
//
// Every connection runs the same script and reads one client message at a time; the
// records are shared by all connections and name the connection they came from.
// Actions queued with push() run after the next message a client sends, on that
// client's connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/scripted_ws_service.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing {

// A step of FakeGeminiPeer's script: send, close, close_without_code and drop, and:
struct FakeGeminiPeerAction : WsScriptSteps<FakeGeminiPeerAction> {
    static FakeGeminiPeerAction binary(std::string bytes) { return make(Kind::binary, std::move(bytes)); }
    // Sends nothing more and reads nothing more until the peer is destroyed.
    static FakeGeminiPeerAction silent() { return make(Kind::silent); }
    // Waits for the next release() (one that came earlier counts) before the next step.
    static FakeGeminiPeerAction hold() { return make(Kind::hold); }
};

class FakeGeminiPeer : public BasicScriptedWsService<FakeGeminiPeer, FakeGeminiPeerAction> {
public:
    using Action = FakeGeminiPeerAction;

    struct Options {
        // The key the endpoint's query pair "key" must carry (form-decoded).
        std::optional<std::string> api_key;
        // Answer the upgrade with this HTTP status and body instead.
        std::optional<unsigned> refuse_status;
        std::string refuse_body;
        // What connection n does after reading its setup, in place of setupComplete
        // (and the handle); an empty list, and connections beyond the list, answer normally.
        std::vector<std::vector<Action>> instead_of_setup_complete;
        // Sent after the setup was read, before setupComplete, on every connection.
        std::vector<Action> before_setup_complete;
        // Send the resumption handle after setupComplete when the setup asked for it.
        bool resumption_handles = true;
        FakeWsServer::Tls tls = FakeWsServer::Tls::none;
    };

    // One realtimeInput message: a decoded audio chunk (with its mime type) or the end
    // of the audio stream.
    struct Input {
        std::size_t connection = 0;
        bool stream_end = false;
        std::vector<std::uint8_t> audio;
        std::string mime_type;
    };

    // A close message from the client.
    struct ClientClose {
        std::size_t connection = 0;
        std::optional<std::uint16_t> code;
        std::string reason;
    };

    FakeGeminiPeer();
    explicit FakeGeminiPeer(Options options);
    ~FakeGeminiPeer();

    // The endpoint for the client's "baseUrl": "ws://127.0.0.1:{port}/ws/live" (wss:// for
    // a TLS peer).
    [[nodiscard]] std::string url() const;

    // after_handshake(): actions run right after setupComplete (and the handle), on every
    // connection. push(): after the next message the client sends.

    // The setup texts, one per connection, in order.
    [[nodiscard]] std::vector<std::string> setups() const;
    // Every realtimeInput message, in order of arrival.
    [[nodiscard]] std::vector<Input> inputs() const;
    // The client's close messages, in order.
    [[nodiscard]] std::vector<ClientClose> closes() const;
    // Connections whose setup was read.
    [[nodiscard]] std::size_t connections() const;
    // Lets one hold step go on.
    void release();

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qx::testing
