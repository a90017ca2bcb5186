#pragma once

// The two tasks that carry an open Gemini session, started by the connect
// (gemini_connect.hpp) under one rt::SessionTasks set:
//
//   uplink   engine audio -> realtimeInput chunks of exactly 100 ms (3200 bytes); a pause
//            of 1 s, an end-of-utterance mark or the end of the input sends the rest and
//            {"realtimeInput":{"audioStreamEnd":true}}. While no connection is usable
//            the messages wait in a backlog of at most 10 s of audio (the oldest go
//            first) and are replayed, oldest first, on the next writing side.
//   driver   server messages -> transcript segmenter -> SourceText / TargetText / Final,
//            translated speech -> Audio, notices -> Warning; keeps the resumption
//            handle, and replaces the connection on goAway (the old one is still read
//            for 3 s) or when it is lost (openings at once, then 600 ms and 900 ms after
//            a failure); the drain window after the end of the input; the final events.
//
// The driver hands each new connection's writing side to the uplink (queue of 2); the
// uplink tells the driver when an utterance or the whole input has ended (queue of 8).
// They share nothing else, so neither locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/model/language.hpp"
#include "qx/net/connect_options.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/providers/gemini/gemini_connect.hpp"
#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/transcript_segmenter.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::gemini {

// ---- uplink constants (sizes in PCM bytes, 16-bit mono at 16000 Hz)

inline constexpr std::size_t kChunkBytes = 3200;                 // 100 ms
inline constexpr std::size_t kPendingCapacity = 2 * kChunkBytes;
inline constexpr std::size_t kBacklogLimit = 320000;             // 10 s
inline constexpr std::chrono::seconds kPauseLimit{1};
inline constexpr std::chrono::milliseconds kFinishWait{1500};
inline constexpr std::string_view kInputMimeType = "audio/pcm;rate=16000";

// ---- driver constants

inline constexpr std::chrono::milliseconds kDrainIdle{600};      // after the last message
inline constexpr std::chrono::milliseconds kDrainLimit{1200};    // after the end of the input
inline constexpr std::chrono::seconds kOldReadSideKept{3};
inline constexpr std::uint32_t kMaxResumeAttempts = 3;
inline constexpr std::chrono::milliseconds kResumeBackoffStep{300};
inline constexpr std::uint32_t kOutputSampleRate = 24000;

// What the uplink tells the driver.
enum class UplinkSignal : std::uint8_t {
    UtteranceEnded = 0,  // the audio stream was ended because the utterance ended
    InputEnded = 1,      // the audio stream was ended for good
    ConnectionLost = 2,  // the stream found the service answering nothing: resume elsewhere
};

// The uplink's ends.
struct GeminiUplinkIo {
    net::WsWriter writer;                           // the first connection's writing side
    rt::MpscReceiver<PcmChunk> audio;               // capacity 100
    rt::MpscReceiver<ProviderControl> control;      // capacity 16
    rt::MpscReceiver<net::WsWriter> write_sides;    // from the driver, capacity 2
    rt::MpscSender<UplinkSignal> signals;           // to the driver, capacity 8
    rt::CancellationToken cancel;
    rt::RuntimeClock* clock;                        // never null
};

// The driver's state as the connect fills it.
struct GeminiSessionState {
    GeminiSessionState(std::string session_id, bool speech_output, std::shared_ptr<const GeminiSetupConfig> settings,
                       net::WsReader read_side, rt::MpscSender<ProviderEvent> events,
                       rt::MpscSender<net::WsWriter> write_sides, rt::MpscReceiver<UplinkSignal> signals,
                       rt::CancellationToken cancel, net::ConnectOptions options);

    TranscriptSegmenter segmenter;
    bool speech_output;
    std::shared_ptr<const GeminiSetupConfig> settings;
    net::WsReader read_side;
    rt::MpscSender<ProviderEvent> events;
    rt::MpscSender<net::WsWriter> write_sides;
    rt::MpscReceiver<UplinkSignal> signals;
    rt::CancellationToken cancel;
    net::ConnectOptions options;  // clock (never null after construction) and TLS of every resumption
};

// The uplink task: returns when the session ends or the input is finished.
boost::asio::awaitable<void> run_gemini_uplink(GeminiUplinkIo io);

// The driver task: returns when the session is over, its last events delivered.
boost::asio::awaitable<void> run_gemini_session(GeminiSessionState state);

// ---- rules of the driver, apart from the task

// The language of a code the service reports (trimmed, ASCII lower-cased): yue for
// "yue", "yue-*", "zh-yue" and "zh-hk"; zh for the primary subtags cmn and zh; id for id
// and in; the twelve languages en ja ko es fr de pt ru vi th ar it by their subtag;
// none for anything else.
[[nodiscard]] std::optional<Language> gemini_service_language(std::string_view code);

// goAway's timeLeft ("12.5s") in whole milliseconds (saturated), or none when it does
// not read as a finite, non-negative number of seconds below 2^64 followed by "s".
[[nodiscard]] std::optional<std::uint64_t> gemini_time_left_ms(std::string_view text);

// The rate of a mime type such as "audio/pcm;rate=24000": the first piece between ';'
// (trimmed) that reads "rate=" and an unsigned 32-bit decimal number (an optional '+').
[[nodiscard]] std::optional<std::uint32_t> gemini_mime_rate(std::string_view mime_type);

}  // namespace qx::providers::gemini
