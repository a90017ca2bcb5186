#pragma once

// The Qwen live-translation service as it speaks on the data channel of an RTC session
// (the vendor's real-time audio SDK): the same server events as on the WebSocket, one
// per data message, scripted with FakeQwenPeer's options and actions. The test wires it
// to whatever carries the data channel (a fake link, the stand-in SDK): `on_open` gives
// the messages the service sends once the link is up, `on_client_message` those it
// answers to one client message.
//
//     qx::testing::FakeQwenDataChannel service({.updated_id = "rtc_1"});
//     service.after_handshake({FakeQwenPeerAction::send(R"({"type":"response.text.delta",...})")});
//     deliver(service.on_open());                         // "session.created"
//     deliver(service.on_client_message(update_text));    // "session.updated", then the script
//
// Only `send` steps apply here (audio travels on the media track, the link has no close
// frame); other steps are skipped. Thread-safe: SDK threads and the test may call it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qx/testing/fake_qwen_peer.hpp"

namespace qx::testing {

class FakeQwenDataChannel {
public:
    // `token`, `refuse_*` and `tls` do not apply to a data channel and are ignored.
    explicit FakeQwenDataChannel(FakeQwenPeerOptions options = {});

    // Sent when the link opens: "session.created".
    [[nodiscard]] std::vector<std::string> on_open();
    // The answer to one client message: "session.updated" (or its replacement, then the
    // after_handshake steps, on the first connection only) to a connection's first
    // "session.update", "session.finished" to
    // "session.finish" (when answered), then the steps pushed for the next message.
    [[nodiscard]] std::vector<std::string> on_client_message(std::string_view text);

    // Steps sent right after "session.updated".
    void after_handshake(std::vector<FakeQwenPeerAction> actions);
    // Steps sent after the next client message.
    void push(std::vector<FakeQwenPeerAction> actions);

    // Every client message, in order.
    [[nodiscard]] std::vector<std::string> client_messages() const;
    // The "session.update" texts.
    [[nodiscard]] std::vector<std::string> session_updates() const;
    // "session.finish" events received.
    [[nodiscard]] std::size_t finishes() const;

    // Blocks until `pred` holds (checked on every client message) or `limit` of real time
    // passes; returns whether it holds.
    bool wait_until(const std::function<bool(const FakeQwenDataChannel&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    static void append_sends(std::vector<std::string>& out, const std::vector<FakeQwenPeerAction>& steps);

    const FakeQwenPeerOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<FakeQwenPeerAction> handshake_steps_;  // guarded by mutex_
    std::deque<FakeQwenPeerAction> pending_;           // guarded by mutex_
    std::vector<std::string> messages_;                // guarded by mutex_
    std::vector<std::string> updates_;                 // guarded by mutex_
    std::size_t finishes_ = 0;                         // guarded by mutex_
    bool confirmed_ = false;                           // guarded by mutex_; this connection's update answered
};

}  // namespace qx::testing
