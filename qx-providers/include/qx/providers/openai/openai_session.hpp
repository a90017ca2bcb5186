#pragma once

// The two tasks that carry one open OpenAI realtime translation session, started by the
// connect (openai_connect.hpp) once the handshake is done. They share the session's
// token: the end of either (through its spawn guard) ends the other.
//
//   socket task  run_openai_uplink: engine audio -> "session.input_audio_buffer.append"
//                in chunks of exactly 200 ms (9600 bytes); after an end-of-utterance
//                mark the last part padded with zeros and up to 3 s of silence chunks;
//                the finish request (or the audio queue closing) sends the rest and
//                "session.close"; every end sends the close message 1000 "client closed"
//   driver       run_openai_session: server messages -> transcript segmenter ->
//                SourceText / TargetText / Final; translated speech -> Audio; notices ->
//                Warning; the drain window after "session.close"; the final events
//
// The socket task tells the driver what it did over a small report queue:
//
//     auto [reports_tx, reports_rx] = rt::Mpsc<UplinkReport>::bounded(kReportQueueCapacity);
//     tasks.spawn(run_openai_uplink({std::move(writer), std::move(audio_rx), std::move(control_rx),
//                                    std::move(reports_tx), tasks.cancel(), &clock}));
//     tasks.spawn(run_openai_session(OpenAiSessionState(session_id, speech, std::move(events_tx),
//                                    std::move(reports_rx), std::move(reader), tasks.cancel(), clock)));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/ws_connection.hpp"
#include "qx/providers/openai/client_event.hpp"
#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/transcript_segmenter.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"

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
// How long the driver waits for "session.closed" once "session.close" is sent.
inline constexpr std::chrono::milliseconds kDrainWindow{1500};
// How long the socket task waits for the session's end after "session.close", and
// after reporting a failure.
inline constexpr std::chrono::milliseconds kFinishWait{1500};
inline constexpr std::chrono::milliseconds kFailureWait{300};
// How long sending the closing WebSocket close message may take.
inline constexpr std::chrono::milliseconds kCloseLimit{300};
// Reports the socket task may have waiting for the driver.
inline constexpr std::size_t kReportQueueCapacity = 8;

// What the socket task tells the driver.
struct UplinkReport {
    // A write failed during normal operation: the session ends with this error.
    struct Failed {
        ProviderError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The audio of an utterance has been sent after an end-of-utterance mark.
    struct UtteranceEnded {
        friend bool operator==(const UtteranceEnded&, const UtteranceEnded&) = default;
    };
    // "session.close" has been sent: the drain window starts.
    struct InputEnded {
        friend bool operator==(const InputEnded&, const InputEnded&) = default;
    };

    using Variant = std::variant<Failed, UtteranceEnded, InputEnded>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    UplinkReport(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a report

    Variant value;

    friend bool operator==(const UplinkReport&, const UplinkReport&) = default;
};

// What the socket task owns.
struct OpenAiUplink {
    net::WsWriter write_side;                   // every client message goes here
    rt::MpscReceiver<PcmChunk> audio;           // 16-bit LE mono PCM at 24000 Hz
    rt::MpscReceiver<ProviderControl> control;  // glossary updates, flushes, the finish request
    rt::MpscSender<UplinkReport> reports;       // to the driver
    rt::CancellationToken cancel;               // the session's token
    rt::RuntimeClock* clock = nullptr;          // timers; never null
};

// What the driver owns; touched by the driver task alone.
struct OpenAiSessionState {
    OpenAiSessionState(std::string session_id, bool speech_output, rt::MpscSender<ProviderEvent> events,
                       rt::MpscReceiver<UplinkReport> reports, net::WsReader read_side, rt::CancellationToken cancel,
                       rt::RuntimeClock& clock)
        : segmenter(std::move(session_id)),
          speech_output(speech_output),
          events(std::move(events)),
          reports(std::move(reports)),
          read_side(std::move(read_side)),
          cancel(std::move(cancel)),
          clock(&clock) {}

    TranscriptSegmenter segmenter;             // sentences and item ids, prefix = session id
    bool speech_output = false;                // translated speech is passed on
    bool audio_format_warned = false;          // the output format warning was given
    std::optional<ProviderError> last_server_error;  // the latest "error" message, classified
    std::optional<rt::Instant> drain_deadline;  // set by InputEnded
    bool reports_open = true;                   // the report queue is still watched
    rt::MpscSender<ProviderEvent> events;       // capacity 512
    rt::MpscReceiver<UplinkReport> reports;     // capacity 8
    net::WsReader read_side;
    rt::CancellationToken cancel;
    rt::RuntimeClock* clock;                    // never null
};

// The socket task; ends when the session ends or the input is finished.
boost::asio::awaitable<void> run_openai_uplink(OpenAiUplink uplink);

// The driver task; ends when the session is over, having delivered its final events
// (unless the event receiver is gone).
boost::asio::awaitable<void> run_openai_session(OpenAiSessionState state);

// The bytes with zeros appended up to the next multiple of 9600 (unchanged when the
// length is one already, empty included).
[[nodiscard]] std::vector<std::uint8_t> pad_to_chunk(std::vector<std::uint8_t> bytes);

// Writes the event as one text message. A writer failure gives Protocol with its
// description; a send failure ProviderError::from_ws.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProviderError>> send_client_event(net::WsWriter& writer,
                                                                                         const ClientEvent& event);

}  // namespace qx::providers::openai
