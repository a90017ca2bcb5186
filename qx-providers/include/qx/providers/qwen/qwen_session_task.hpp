#pragma once

// The task that carries one open Qwen session over its WebSocket, in the WebSocket
// session frame (ws_session.hpp): two halves share the connection and one session token;
// whichever ends first cancels the token, which ends the other:
//
//   uplink    engine audio (16 kHz PCM) -> Ogg Opus pages -> "input_audio_buffer.append";
//             control items (glossary, commit, finish); its own pings every 2 s; the
//             uplink's health every 500 ms, handing the session over to the vendor's
//             real-time audio SDK when it stays degraded for 3 s and a fallback exists
//   downlink  server messages -> server events -> QwenNormalizer -> the event queue
//
// Every write (audio, events, pings) gives way to the session token, so a write stuck
// behind a stalled TCP connection never keeps the task alive after the session ended;
// the closing handshake is bounded by 300 ms.
//
//     co_spawn(ex, run_qwen_session(std::move(task_inputs), clock), detached);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/model/language.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/qwen/ogg_opus_encoder.hpp"
#include "qx/providers/qwen/transport_state.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::qwen {

// Timing of the uplink watch.
inline constexpr std::chrono::milliseconds kHealthTick{500};
inline constexpr std::chrono::milliseconds kPingEvery{2000};
inline constexpr std::chrono::milliseconds kDegradedFor{3000};     // before the hand-over
inline constexpr std::chrono::milliseconds kBlockedSend{2000};     // reason 1
inline constexpr std::uint64_t kBacklogLimitMs = 800;              // reason 2
inline constexpr std::chrono::milliseconds kPongOverdue{4000};     // reason 3
inline constexpr std::chrono::milliseconds kSlowRoundTrip{1500};   // reason 4
inline constexpr std::chrono::milliseconds kCloseLimit{300};       // closing handshake
// PCM sent for a commit: 1.2 s of silence at 16 kHz, 16-bit.
inline constexpr std::size_t kCommitSilenceBytes = 38400;

// What the session start hands over to the task.
struct QwenSessionInputs {
    net::WsConnection connection;
    rt::MpscReceiver<PcmChunk> audio;
    rt::MpscReceiver<ProviderControl> control;
    rt::MpscSender<ProviderEvent> events;
    OggOpusEncoder encoder;
    Language target = Language::En;
    // Present only when the session may hand over to the SDK transport.
    std::shared_ptr<TransportState> transport;
};

// The ping bookkeeping shared by the two loops (one task, never two threads at once).
struct UplinkStats {
    std::uint64_t pings_sent = 0;       // also the sequence number of the last ping
    std::uint64_t last_ping_us = 0;     // from the task's start to the last ping, µs
    std::uint64_t last_pong = 0;        // sequence number of the last accepted pong
    std::uint64_t last_round_trip_us = 0;

    // A ping is waiting for its pong.
    [[nodiscard]] bool ping_outstanding() const { return pings_sent != 0 && last_pong < pings_sent; }
};

// Accepts a pong whose payload is the 8-byte big-endian number of the last ping sent,
// above the last accepted one: records the round trip (not below 0) and returns true.
// `now_us` counts from the task's start. Any other pong changes nothing.
bool accept_pong(UplinkStats& stats, std::string_view payload, std::uint64_t now_us);

// The 8-byte big-endian payload of ping number `seq`.
[[nodiscard]] std::string ping_payload(std::uint64_t seq);

// What one health evaluation looks at.
struct HealthSample {
    std::chrono::microseconds longest_send{0};  // longest audio send since the previous evaluation
    std::size_t queued_chunks = 0;              // audio chunks waiting in the queue
    std::uint64_t chunk_ms = 20;                // duration of the latest chunk
    std::uint64_t now_us = 0;                   // from the task's start
    const UplinkStats* stats = nullptr;
};

// The first reason the uplink counts as degraded, as its text ("a send blocked for
// 2100 ms", "840 ms of audio waiting to be sent", "no pong for 4000 ms", "ping round
// trip 1500 ms"); none when healthy.
[[nodiscard]] std::optional<std::string> uplink_degraded_reason(const HealthSample& sample);

// Runs the session until both loops have ended, then logs "session task finished".
boost::asio::awaitable<void> run_qwen_session(QwenSessionInputs inputs, rt::RuntimeClock& clock);

}  // namespace qx::providers::qwen
