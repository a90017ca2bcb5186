#pragma once

// A scripted Qwen live-translation service on 127.0.0.1 (ws or wss), built on
// FakeWsServer. It speaks the service's protocol: it checks the bearer key, opens with
// "session.created", answers "session.update" with "session.updated", reads the
// client's "input_audio_buffer.append" events (decoding each base64 Ogg page and
// checking its CRC) and answers "session.finish" with "session.finished". Everything
// else is the test's to script:
//
//     qx::testing::FakeQwenPeer peer({.token = "sk-test"});
//     peer.after_handshake({FakeQwenPeer::Action::send(R"({"type":"response.text.delta",...})")});
//     connect_to(peer.url());
//     peer.push({FakeQwenPeer::Action::close(1000, "bye")});  // done after the next client message
//     peer.wait_until([](const FakeQwenPeer& p) { return p.pages().size() >= 3; });
//
// The peer's thread reads one client message at a time; queued actions run right after
// the handshake (after_handshake) or after the next message the client sends (push).
// WebSocket pings are answered only while the peer reads, so `hold` withholds pongs
// until `release`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/scripted_ws_service.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing {

// One Ogg page the client sent, as the peer decoded it.
struct OggPageSeen {
    std::uint8_t header_type = 0;        // 2: beginning of stream
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    bool crc_ok = false;
    std::vector<std::string> packets;    // whole packets ending on this page
};

// How the fake service behaves.
struct FakeQwenPeerOptions {
    // The bearer key or token the upgrade must carry; a wrong one is refused 401.
    std::optional<std::string> token;
    // Answer the upgrade with this HTTP status and body instead.
    std::optional<unsigned> refuse_status;
    std::string refuse_body;
    // Ids the session events carry; empty: no session object id.
    std::string created_id = "sess_created";
    std::string updated_id = "sess_updated";
    // Texts sent in place of "session.updated" (e.g. an "error" event); the peer then
    // goes on reading as usual. Ignored when `silent_after_update` is set.
    std::optional<std::string> instead_of_updated;
    // Never answer "session.update".
    bool silent_after_update = false;
    // Answer "session.finish" with "session.finished".
    bool answer_finish = true;
    FakeWsServer::Tls tls = FakeWsServer::Tls::none;

    // A service that answers by itself instead of by a script: for each connection,
    // once its "session.update" is read, `responder` gets the upgrade request and that
    // text and returns the connection's answerer. The answerer is called with every audio
    // page the peer decodes, on the connection's thread, and returns texts to send at
    // once, in order.
    using AudioAnswerer = std::function<std::vector<std::string>(const OggPageSeen& page)>;
    std::function<AudioAnswerer(const WsUpgradeRequest& upgrade, const std::string& session_update)> responder;
    // Keep every decoded page for pages(); a long-running service turns this off so
    // that it does not grow with the audio.
    bool keep_pages = true;
};

// A step of FakeQwenPeer's script: send, close, close_without_code and drop, and:
struct FakeQwenPeerAction : WsScriptSteps<FakeQwenPeerAction> {
    // Stops reading (so pings go unanswered) until release().
    static FakeQwenPeerAction hold() { return make(Kind::hold); }
};

// Besides what ScriptedWsService records, it records the Ogg pages and the counts of
// appends and "session.finish" events; bad_messages() are the appends it could not decode.
class FakeQwenPeer : public BasicScriptedWsService<FakeQwenPeer, FakeQwenPeerAction> {
public:
    using Options = FakeQwenPeerOptions;
    using Action = FakeQwenPeerAction;

    explicit FakeQwenPeer(Options options = {});
    ~FakeQwenPeer();

    // The endpoint URL ("ws://127.0.0.1:{port}/api-ws/v1/realtime" or wss).
    [[nodiscard]] std::string url() const;

    // after_handshake(): actions run right after "session.updated" (or its replacement) is
    // sent, on the first connection. push(): after the next message the client sends.

    // Ends a hold.
    void release();

    [[nodiscard]] std::vector<OggPageSeen> pages() const;              // in arrival order
    [[nodiscard]] std::size_t appends() const;                         // "input_audio_buffer.append" events
    [[nodiscard]] std::size_t finishes() const;                        // "session.finish" events

    class State;

private:
    std::shared_ptr<State> state_;
};

// Decodes one Ogg page (RFC 3533); none when it is not a whole, well-formed page.
[[nodiscard]] std::optional<OggPageSeen> decode_ogg_page(const std::vector<std::uint8_t>& bytes);

}  // namespace qx::testing
