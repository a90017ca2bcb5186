#pragma once

// Drives one open provider session of one direction, inside its stream task. Every
// 20 ms a tick takes what the capture ring collected, measures it, keeps the voice
// gate, converts it to the provider's input rate as 16-bit PCM and queues it without
// waiting (a full queue drops the chunk and counts it in `unsent_frames`). Between
// ticks the provider's events are handled (provider_events.hpp). A tick also passes
// push-to-talk flushes and glossary edits to the provider, ends the session when the
// stream mode changed, and rotates it shortly before the provider's lifetime runs out.
// A service that answers none of 20 s of speech (a stream whose voice gate was open the
// whole time, since its last event) has lost the connection: the run ends with a Network
// error, which the stream reopens, or, for a provider that resumes lost connections
// itself, the provider is told and the run goes on.
//
//     auto outcome = co_await run_provider_session(std::move(session), caps, generation, mode, ctx);
//     if (outcome.is<RunOutcome::ModeChanged>()) ...   // the stream task decides what follows
//
// Control items (End, Flush, UpdateGlossary) wait for room on the control queue, but at
// most kControlSendLimit each: a provider that stopped reading its control queue is then
// treated as if the queue were closed, so that a stop never hangs on it.
//
// An end the run makes itself (cancellation, a changed mode, a rotation) puts End on the
// control queue and then keeps handling the provider's events, without ticks, until its
// Closed event, an error or the end of its event queue, for at most kEndDrainLimit: the
// provider finishes the utterance in flight and its last line reaches the user and the
// store. Lines the provider left open when the drain ends are made final with the text
// they have.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/run_outcome.hpp"
#include "qx/engine/run_state.hpp"
#include "qx/engine/stream_context.hpp"
#include "qx/providers/provider_control.hpp"

namespace qx::engine {

// The period of the run's audio tick.
inline constexpr std::chrono::milliseconds kRunTick{20};
// The longest wait for room on the control queue before it counts as closed.
inline constexpr std::chrono::milliseconds kControlSendLimit{2000};
// The longest the run handles a provider's last events after it put End on the queue
// (the providers' own drain windows are shorter).
inline constexpr std::chrono::milliseconds kEndDrainLimit{2000};
// A provider with a silence keep-alive gets silence after this long without capture.
inline constexpr std::chrono::milliseconds kKeepAliveAfter{200};
// Speech sent with no event from the provider for this long (of audio) means the
// service no longer answers: the run ends as a lost connection, which is reopened.
// (A provider that resumes lost connections itself is told, and the run goes on.)
inline constexpr std::chrono::seconds kUnansweredSpeech{20};
// A session is rotated this long before its lifetime runs out...
inline constexpr std::chrono::seconds kRotationMargin{20};
// ...once the voice gate has been closed for this long.
inline constexpr std::chrono::milliseconds kRotationQuiet{600};

// Appends `samples` as 16-bit little-endian PCM: each sample limited to [-1, 1], times
// 32767, rounded half away from zero.
void f32_to_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Puts `item` on the run's control queue, waiting at most kControlSendLimit for room. A
// closed queue drops it; a queue that stays full is given up (the sender is dropped,
// so later items go nowhere) with the warning "provider control queue stalled".
boost::asio::awaitable<void> send_control(RunState& run, StreamContext& ctx, providers::ProviderControl item);

// Runs `session` until it ends; see the file comment. `caps.translated_speech` must
// already say whether speech is wanted from this session.
boost::asio::awaitable<RunOutcome> run_provider_session(providers::ProviderSession session,
                                                        providers::ProviderCapabilities caps,
                                                        std::uint64_t generation, StreamMode mode_at_open,
                                                        StreamContext& ctx);

}  // namespace qx::engine
