#pragma once

// A scripted OpenAI realtime translation service on 127.0.0.1 (ws or wss), built on
// FakeWsServer. It speaks the service's protocol: it checks the bearer key, opens with
// "session.created", answers "session.update" with "session.updated", decodes the
// client's "session.input_audio_buffer.append" audio and answers "session.close" with
// "session.closed". Everything else is the test's to script:
//
//     qx::testing::FakeOpenAiPeer peer({.api_key = "sk-test"});
//     peer.after_handshake({FakeOpenAiPeer::Action::send(R"({"type":"session.output_transcript.delta","delta":"Hi"})")});
//     connect_to(peer.base_url());                       // "http://127.0.0.1:{port}/v1"
//     peer.push({FakeOpenAiPeer::Action::close(1011, "bye")});  // after the next client message
//     peer.wait_until([](const FakeOpenAiPeer& p) { return p.appends().size() >= 3; });
//
// With Options::chat_completions it also answers the chat-completions requests of the
// same base URL; they are listed in requests() with their method and body.
//
// Every connection runs the same script and reads one client message at a time; the
// records below are shared by all connections. Actions queued with push() run after the
// next message a client sends, on that client's connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/scripted_ws_service.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing {

// A step of FakeOpenAiPeer's script: send, close, close_without_code and drop, and:
struct FakeOpenAiPeerAction : WsScriptSteps<FakeOpenAiPeerAction> {
    static FakeOpenAiPeerAction binary(std::string bytes) { return make(Kind::binary, std::move(bytes)); }
    // Sends nothing more and reads nothing more until the peer is destroyed.
    static FakeOpenAiPeerAction silent() { return make(Kind::silent); }
    // Reads nothing (so WebSocket pings go unanswered) until the next release(); one that
    // came earlier counts.
    static FakeOpenAiPeerAction hold() { return make(Kind::hold); }
};

// Besides what ScriptedWsService records, it records every text, the decoded appends and the
// "session.close" messages; bad_messages() are appends that carried no valid base64 audio,
// and messages that were not JSON.
class FakeOpenAiPeer : public BasicScriptedWsService<FakeOpenAiPeer, FakeOpenAiPeerAction> {
public:
    using Action = FakeOpenAiPeerAction;

    struct Options {
        // The key the upgrade's "authorization: Bearer {key}" must carry; a wrong one is
        // refused with 401 and an error body.
        std::optional<std::string> api_key;
        // Answer the upgrade with this HTTP status and body instead.
        std::optional<unsigned> refuse_status;
        std::string refuse_body;
        // The id of the session in "session.created".
        std::string session_id = "sess_fake";
        // Sent right after the upgrade, before "session.created".
        std::vector<Action> before_created;
        // Sent in place of "session.created" (for example an error, a close or silence).
        std::optional<std::vector<Action>> instead_of_created;
        // Sent after the "session.update" was read, before "session.updated".
        std::vector<Action> before_updated;
        // Sent in place of "session.updated".
        std::optional<std::vector<Action>> instead_of_updated;
        // Answer "session.close" with "session.closed".
        bool answer_close = true;
        // The service's chat-completions endpoint on the same port: a plain HTTP
        // "POST /v1/chat/completions" carrying the key (when `api_key` is set) is answered
        // 200 with what this returns for the request; absent, or without the key, it is
        // refused like an upgrade.
        std::function<std::string(const WsUpgradeRequest&)> chat_completions;
        FakeWsServer::Tls tls = FakeWsServer::Tls::none;
    };

    FakeOpenAiPeer();
    explicit FakeOpenAiPeer(Options options);
    ~FakeOpenAiPeer();

    // Lets one hold step go on.
    void release();

    // A base URL for the client ("http://127.0.0.1:{port}/v1", https:// for a TLS peer).
    [[nodiscard]] std::string base_url() const;

    // after_handshake(): actions run right after "session.updated" (or its replacement) is
    // sent, on every connection. push(): after the next message the client sends.

    // Every text message, in order.
    [[nodiscard]] std::vector<std::string> texts() const;
    // The decoded audio of each "session.input_audio_buffer.append", in order (an
    // append whose audio was not valid base64 is recorded as bad_messages()).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> appends() const;
    // "session.close" messages.
    [[nodiscard]] std::size_t closes() const;
    [[nodiscard]] std::size_t connections() const;

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qx::testing
