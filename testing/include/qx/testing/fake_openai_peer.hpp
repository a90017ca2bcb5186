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
// Every connection runs the same script and reads one client message at a time; the
// records below are shared by all connections. Actions queued with push() run after the
// next message a client sends, on that client's connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"

namespace qx::testing {

class FakeOpenAiPeer {
public:
    // A step of the script.
    struct Action {
        enum class Kind { text, binary, close, close_without_code, drop, silent };
        Kind kind = Kind::text;
        std::string text;  // text or binary payload, or the close reason
        std::uint16_t code = 1000;

        static Action send(std::string text) { return {Kind::text, std::move(text), 0}; }
        static Action binary(std::string bytes) { return {Kind::binary, std::move(bytes), 0}; }
        static Action close(std::uint16_t code, std::string reason) { return {Kind::close, std::move(reason), code}; }
        static Action close_without_code() { return {Kind::close_without_code, {}, 0}; }
        // Closes the TCP connection without a close frame.
        static Action drop() { return {Kind::drop, {}, 0}; }
        // Sends nothing more and reads nothing more until the peer is destroyed.
        static Action silent() { return {Kind::silent, {}, 0}; }
    };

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
        FakeWsServer::Tls tls = FakeWsServer::Tls::none;
    };

    FakeOpenAiPeer();
    explicit FakeOpenAiPeer(Options options);
    ~FakeOpenAiPeer();
    FakeOpenAiPeer(const FakeOpenAiPeer&) = delete;
    FakeOpenAiPeer& operator=(const FakeOpenAiPeer&) = delete;

    // A base URL for the client ("http://127.0.0.1:{port}/v1", https:// for a TLS peer).
    [[nodiscard]] std::string base_url() const;

    // Actions run right after "session.updated" (or its replacement) is sent, on every
    // connection.
    void after_handshake(std::vector<Action> actions);
    // Actions run after the next message the client sends.
    void push(std::vector<Action> actions);

    // What the service saw.
    [[nodiscard]] std::vector<WsUpgradeRequest> requests() const;
    // Every text message, in order.
    [[nodiscard]] std::vector<std::string> texts() const;
    // The "session.update" texts.
    [[nodiscard]] std::vector<std::string> session_updates() const;
    // The decoded audio of each "session.input_audio_buffer.append", in order (an
    // append whose audio was not valid base64 is recorded as bad_messages()).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> appends() const;
    // "session.close" messages.
    [[nodiscard]] std::size_t closes() const;
    // Appends that carried no valid base64 audio, and messages that were not JSON.
    [[nodiscard]] std::vector<std::string> bad_messages() const;
    // The client's close message, if any.
    [[nodiscard]] std::optional<WsPeerMessage> client_close() const;
    // Whether the connection's script has ended.
    [[nodiscard]] bool connection_done() const;
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::vector<std::string> failures() const;

    // Blocks until `pred` holds or `limit` of real time passes; returns whether it holds.
    bool wait_until(const std::function<bool(const FakeOpenAiPeer&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    class State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<FakeWsServer> server_;
};

}  // namespace qx::testing
