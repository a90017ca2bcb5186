#pragma once

// The two halves that carry one open OpenAI realtime translation session in the
// WebSocket session frame (ws_session.hpp), started by the connect (openai_connect.hpp)
// once the handshake is done:
//
//   uplink   engine audio -> "session.input_audio_buffer.append" in chunks of exactly
//            200 ms (9600 bytes); after an end-of-utterance mark the last part padded
//            with zeros and up to 3 s of silence chunks; the finish request (or the
//            audio queue closing) sends the rest and "session.close"; every end sends
//            the close message 1000 "client closed"
//   downlink server messages -> transcript segmenter -> SourceText / TargetText /
//            Final; translated speech -> Audio; notices -> Warning; the drain window
//            after "session.close"; the final events
//
// The uplink tells the downlink when an utterance's audio is all sent, when
// "session.close" is sent (the drain window starts) and when a write failed.
//
//     co_spawn(ex, run_openai_session(std::move(io), new_openai_session_id(), speech), detached);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/ws_connection.hpp"
#include "qx/providers/openai/client_event.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/ws_session.hpp"

namespace qx::providers::openai {

// Every append carries exactly this much audio: 4800 samples of 16-bit PCM, 200 ms at
// 24000 Hz mono.
inline constexpr std::size_t kChunkBytes = 9600;
// How long after an end-of-utterance mark silence may be sent.
inline constexpr std::chrono::milliseconds kSilenceTail{3000};
// After the mark, and after every audio chunk while the tail runs, the next silence
// waits this long; later silence chunks follow at the interval.
inline constexpr std::chrono::milliseconds kFirstSilenceDelay{250};
inline constexpr std::chrono::milliseconds kSilenceInterval{200};
// How long the downlink waits for "session.closed" once "session.close" is sent.
inline constexpr std::chrono::milliseconds kDrainWindow{1500};
// How long the uplink waits for the session's end after "session.close", and after
// reporting a failure.
inline constexpr std::chrono::milliseconds kFinishWait{1500};
inline constexpr std::chrono::milliseconds kFailureWait{300};

// Runs an open session whose handshake is done: both halves under the WebSocket session
// frame, until the session is over. Event segments carry `session_id` as their prefix;
// translated speech is passed on when `speech_output` is set.
boost::asio::awaitable<void> run_openai_session(WsSessionIo io, std::string session_id, bool speech_output);

// The bytes with zeros appended up to the next multiple of 9600 (unchanged when the
// length is one already, empty included).
[[nodiscard]] std::vector<std::uint8_t> pad_to_chunk(std::vector<std::uint8_t> bytes);

// Writes the event as one text message. A writer failure gives Protocol with its
// description; a send failure ProviderError::from_ws.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProviderError>> send_client_event(net::WsWriter& writer,
                                                                                         const ClientEvent& event);

}  // namespace qx::providers::openai
