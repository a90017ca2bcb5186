#pragma once

// The task that carries one open Qwen session over the vendor's real-time audio SDK
// (the RTC link). One loop, checked in this order each turn:
//
//   control   glossary updates (a warning only), commits, the finish
//   audio     engine PCM (16 kHz) -> the link, chunk by chunk as it comes
//   link      data messages (the service's events) -> QwenNormalizer -> the event queue;
//             a disconnection or an SDK error ends the session
//   ticker    every 20 ms on a fixed grid: remote speech from the playback ring -> one
//             Audio event; paced commit silence; the finish deadline
//
// The bridge paces the upstream itself, one 20 ms frame per period, and trims a backlog
// over half a second to its newest 100 ms. So a commit's 1.2 s of silence is not pushed
// at once: it is a pause paced out at the rate of real audio, each tick pushing what the
// clock says is due since the commit (so late ticks do not slow it down, and one push
// never exceeds 300 ms). Silence the engine sends meanwhile goes out as part of the
// pause, paced the same way; speech ends the pause at once and goes straight to the
// bridge, so speech pressed again during the pause never waits behind it. A commit
// during a pause starts it over.
//
// After "session.finish" the task reads only link events and ticks, for at most 1.2 s.
// Events go to the engine with back-pressure: nothing else is read while the event
// queue is full. At the end the link is dropped on the blocking pool (the bridge joins
// its pacer thread there).
//
//     co_spawn(ex, run_aoq_session(std::move(task_inputs), clock), detached);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/providers/aoq_connector.hpp"
#include "qx/providers/aoq_event.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/qwen/qwen_normalizer.hpp"
#include "qx/providers/qwen/server_event.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::qwen {

// The task's tick: playback collection, paced silence, the finish deadline.
inline constexpr std::chrono::milliseconds kAoqTick{20};
// How long the service may take to answer "session.finish".
inline constexpr std::chrono::milliseconds kAoqFinishLimit{1200};
// The upstream's sample rate (16-bit mono PCM).
inline constexpr std::uint32_t kAoqRate = 16000;
// The silence a commit asks for: 1.2 s at 16 kHz.
inline constexpr std::size_t kAoqCommitSilence = 19200;
// The most silence one tick pushes: 300 ms, so that with what the bridge already holds a
// catch-up stays under its 500 ms backlog limit.
inline constexpr std::size_t kAoqMaxPausePush = 4800;

// What the opener hands over to the task.
struct AoqSessionInputs {
    std::unique_ptr<AoqLink> link;
    rt::MpscReceiver<AoqEvent> link_events;
    rt::MpscReceiver<PcmChunk> audio;
    rt::MpscReceiver<ProviderControl> control;
    rt::MpscSender<ProviderEvent> events;
    QwenNormalizer normalizer;
};

// Runs the session until it has delivered its Closed (or the engine stopped reading),
// drops the link on the blocking pool, then logs "session task finished".
boost::asio::awaitable<void> run_aoq_session(AoqSessionInputs inputs, rt::RuntimeClock& clock);

// The error a link event ends an RTC session with: Disconnected -> Network "qwen aoq
// disconnected: {}"; SDK error 121 -> Unsupported "qwen aoq needs microphone access:
// {}"; 120 to 127 -> Unsupported "qwen aoq audio device error {}: {}"; any other SDK
// error -> Network "qwen aoq: {event's debug form}" when `any_error`, else none. Data
// and warnings: none.
[[nodiscard]] std::optional<ProviderError> aoq_event_error(const AoqEvent& event, bool any_error);

// A data message read as a server event; none when it is not UTF-8 or does not parse
// (the parse failure is logged as the warning "skipping server event").
[[nodiscard]] std::optional<ServerEvent> read_aoq_data(const std::vector<std::uint8_t>& bytes);

// Drops the link on the blocking pool and waits until it is gone.
boost::asio::awaitable<void> release_aoq_link(std::unique_ptr<AoqLink> link);

}  // namespace qx::providers::qwen
