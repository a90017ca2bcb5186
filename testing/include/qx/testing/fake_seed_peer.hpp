#pragma once

// A scripted Volcengine simultaneous-interpretation service on 127.0.0.1 (ws or wss),
// built on FakeWsServer. It speaks the service's binary protocol (one protobuf message
// per binary WebSocket message, read and written by its own small codec here): it checks
// the credential headers, answers StartSession with SessionStarted, records every
// request (audio frames, glossary updates) and answers FinishSession with
// SessionComplete. Everything else is the test's to script:
//
//     qx::testing::FakeSeedPeer peer({.api_key = "k"});
//     peer.after_handshake({FakeSeedPeer::Action::respond({.event = 651, .text = "hello"})});
//     connect_to(peer.url());
//     peer.wait_until([](const FakeSeedPeer& p) { return p.audio_frames().size() >= 3; });
//
// Queued actions run right after SessionStarted on every connection (after_handshake),
// or after the next message the client sends (push).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/scripted_ws_service.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing {

// A request the client sent, as the peer decoded it; absent parts were not on the wire.
struct SeedRequestSeen {
    struct Audio {
        std::string format;
        std::string codec;
        std::int32_t rate = 0;
        std::int32_t bits = 0;
        std::int32_t channel = 0;
        std::string binary_data;
    };
    struct Params {
        std::string mode;
        std::string source_language;
        std::string target_language;
        std::string voice;
        std::optional<std::int32_t> speech_option;  // present when written
        std::optional<bool> auto_detect;            // present when written
        bool has_corpus = false;
        std::vector<std::string> hot_words;
        std::vector<std::pair<std::string, std::string>> glossary;  // in wire order
    };
    std::int32_t event = 0;
    std::optional<std::string> session_id;
    std::optional<Audio> source_audio;
    std::optional<Audio> target_audio;
    std::optional<Params> params;
};

// Decodes a request; none when the bytes are not a well-formed message of its shape.
[[nodiscard]] std::optional<SeedRequestSeen> decode_seed_request(std::string_view bytes);

// A response to send; `status` adds response_meta with it, `message` and `billing`.
struct SeedResponse {
    std::int32_t event = 0;
    std::string text;
    std::string speaker;
    std::string data;                              // speech bytes
    std::optional<std::string> detected_language;
    std::optional<std::int32_t> status;
    std::string message;
    std::vector<std::pair<std::string, float>> billing;  // (unit, quantity)
};

// The bytes of a response.
[[nodiscard]] std::string encode_seed_response(const SeedResponse& response);

// How the fake service behaves.
struct FakeSeedPeerOptions {
    // When set, the upgrade must carry "x-api-key" with this value...
    std::optional<std::string> api_key;
    // ...or, when set, the app id (as id and key) and the access key.
    std::optional<std::string> app_id;
    std::optional<std::string> access_key;
    // Answer the upgrade with this HTTP status and body instead.
    std::optional<unsigned> refuse_status;
    std::string refuse_body;
    // Sent in place of SessionStarted (the peer then goes on reading as usual).
    std::optional<SeedResponse> instead_of_started;
    // Never answer StartSession.
    bool silent_after_start = false;
    // Answer FinishSession with SessionComplete.
    bool answer_finish = true;
    FakeWsServer::Tls tls = FakeWsServer::Tls::none;
};

// A step of FakeSeedPeer's script: send, close, close_without_code and drop, and:
struct FakeSeedPeerAction : WsScriptSteps<FakeSeedPeerAction> {
    static FakeSeedPeerAction send_binary(std::string bytes) { return make(Kind::binary, std::move(bytes)); }
    static FakeSeedPeerAction respond(const SeedResponse& response) {
        return send_binary(encode_seed_response(response));
    }
};

class FakeSeedPeer : public BasicScriptedWsService<FakeSeedPeer, FakeSeedPeerAction> {
public:
    using Options = FakeSeedPeerOptions;
    using Action = FakeSeedPeerAction;

    explicit FakeSeedPeer(Options options = {});
    ~FakeSeedPeer();

    // The endpoint URL ("ws://127.0.0.1:{port}/api/v4/ast/v2/translate" or wss).
    [[nodiscard]] std::string url() const;

    // Every request decoded, in arrival order; bad_messages() holds what was not decodable.
    [[nodiscard]] std::vector<SeedRequestSeen> requests_seen() const;
    // The audio of the TaskRequests, one entry per frame.
    [[nodiscard]] std::vector<std::string> audio_frames() const;
    // The requests with this event code.
    [[nodiscard]] std::vector<SeedRequestSeen> requests_of(std::int32_t event) const;

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qx::testing
