#pragma once

// The frame every provider session over one WebSocket runs in, once the service's
// handshake is done. Two tasks carry the session under one rt::SessionTasks set (the end
// of either ends the other; a task that does not end within the grace period is
// aborted), both on one strand, so that a provider's flow may share its state between
// them without a lock:
//
//   uplink    the only writer. Waits, in this order, on the session token, the flow's
//             timer when it ranks first, the control queue, the audio queue, and the
//             flow's timer when it ranks last; hands each to the flow. A closed queue is
//             handed over once as nullopt and then no longer watched. When the flow
//             leaves (or the session ends) it lets the flow write its last word (a
//             session's finish that the session's end cut short), bounded by 100 ms,
//             unless the flow left because a write failed (Step::failed), then
//             sends the close message 1000 with the flow's reason, bounded by 300 ms, and
//             lets go of the writer and both queues.
//   downlink  the only reader. Waits, in this order, on the uplink's reports, the session
//             token, the engine dropping its event receiver (when the flow asks), the
//             connection and the flow's timer; hands each to the flow, which
//             decodes, normalises and delivers (session_delivery.hpp); then the flow's
//             last events, and lets go of the reader.
//
// A provider keeps only what is its own (encoder, decoder, normaliser, policies) in a
// WsSessionFlow, and starts the frame with it:
//
//     class GeminiFlow final : public WsSessionFlow {
//     public:
//         explicit GeminiFlow(WsSessionIo io) : WsSessionFlow(std::move(io)) {}
//         awaitable<Step> on_control(std::optional<ProviderControl> item) override;  // ...
//     };
//     WsSessionIo io(std::move(connection), std::move(audio_rx), std::move(control_rx),
//                    std::move(events_tx), clock);
//     co_spawn(ex, run_ws_session(std::make_shared<GeminiFlow>(std::move(io)), "gemini"), detached);
//
// Every hook runs on the frame's strand; the uplink hooks alone write, the downlink
// hooks alone read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qx/net/ws_connection.hpp"
#include "qx/providers/provider_control.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers {

// How long the close message and the closing handshake may take when the uplink leaves.
inline constexpr std::chrono::milliseconds kWsCloseLimit{300};
// How long the uplink waits, as it leaves, for the flow's last word (send_last_word) to
// be written; with the close it fits in the supervisor's grace after the session's end.
inline constexpr std::chrono::milliseconds kWsLastWordLimit{100};
// Reports the uplink may have waiting for the downlink.
inline constexpr std::size_t kUplinkReportCapacity = 8;

// What the uplink tells the downlink, for flows whose reader must know what was sent.
struct UplinkReportKinds {
    // A write failed during normal operation: the session ends with this error.
    struct Failed {
        ProviderError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The audio of an utterance has been sent after an end-of-utterance mark.
    struct UtteranceEnded {
        friend bool operator==(const UtteranceEnded&, const UtteranceEnded&) = default;
    };
    // The end of the input has been sent to the service.
    struct InputEnded {
        friend bool operator==(const InputEnded&, const InputEnded&) = default;
    };
};
struct UplinkReport : UplinkReportKinds,
                      TaggedVariant<UplinkReportKinds::Failed, UplinkReportKinds::UtteranceEnded,
                                    UplinkReportKinds::InputEnded> {
    using TaggedVariant::TaggedVariant;
};

// The session's ends, owned by the flow and lent to its hooks. The frame keeps the
// `*_open` flags and lets go of each half's ends when that half is done.
struct WsSessionIo {
    WsSessionIo(net::WsConnection connection, rt::MpscReceiver<PcmChunk> audio,
                rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                rt::RuntimeClock& clock);
    // For a connection already split for the service's handshake.
    WsSessionIo(net::WsReader reader, net::WsWriter writer, rt::MpscReceiver<PcmChunk> audio,
                rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                rt::RuntimeClock& clock);

    net::WsReader reader;                       // the downlink's
    net::WsWriter writer;                       // the uplink's: every write goes here
    rt::MpscReceiver<PcmChunk> audio;           // the uplink's
    rt::MpscReceiver<ProviderControl> control;  // the uplink's
    rt::MpscSender<ProviderEvent> events;       // to the engine
    rt::MpscSender<UplinkReport> reports_tx;    // the uplink's, to the downlink
    rt::MpscReceiver<UplinkReport> reports;     // the downlink's
    bool audio_open = true;                     // the audio queue is still watched
    bool control_open = true;                   // the control queue is still watched
    bool reports_open = true;                   // the report queue is still watched
    rt::CancellationToken token;                // the session's token
    rt::RuntimeClock* clock;                    // every timer; never null

private:
    WsSessionIo(std::pair<net::WsReader, net::WsWriter> halves, rt::MpscReceiver<PcmChunk> audio,
                rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                rt::RuntimeClock& clock);
};

// What a hook asks of its loop. `failed` (uplink hooks only): leave because a write on
// the connection failed, or the audio could not be encoded; the uplink then sends no
// last word (send_last_word), only the close message.
enum class Step : std::uint8_t { go_on, leave, failed };

// Where the uplink's timer ranks among its waits: first, so that a busy audio queue
// never holds it back, or last, so that waiting input always goes before it.
enum class TimerRank : std::uint8_t { first, last };

// A provider's part of a session. Hooks are awaited one at a time, on one strand.
class WsSessionFlow {
public:
    explicit WsSessionFlow(WsSessionIo io) : io_(std::move(io)) {}
    WsSessionFlow(const WsSessionFlow&) = delete;
    WsSessionFlow& operator=(const WsSessionFlow&) = delete;
    virtual ~WsSessionFlow() = default;

    // ---- uplink

    // When the uplink's timer is due next; nullopt: not set.
    [[nodiscard]] virtual std::optional<rt::Instant> uplink_due() const { return std::nullopt; }
    [[nodiscard]] virtual TimerRank uplink_timer_rank() const { return TimerRank::last; }
    virtual boost::asio::awaitable<Step> on_uplink_due() { co_return Step::go_on; }
    // An item of the control queue; nullopt once it has closed.
    virtual boost::asio::awaitable<Step> on_control(std::optional<ProviderControl> item) = 0;
    // A chunk of the audio queue; nullopt once it has closed.
    virtual boost::asio::awaitable<Step> on_audio(std::optional<PcmChunk> chunk) = 0;
    // The reason of the close message (code 1000) the uplink sends as it leaves.
    [[nodiscard]] virtual std::string close_reason() const { return {}; }
    // Called once as the uplink leaves, before the close message, whatever ended the
    // session but a failed write of the uplink's own (Step::failed): the flow writes what the service must have before the close and has not
    // had (its finish, when the session's end came before it was sent). Not bound to
    // the session's token: the uplink bounds it by kWsLastWordLimit, and what it put on
    // the writer by then goes out ahead of the close message.
    virtual boost::asio::awaitable<void> send_last_word() { co_return; }
    // Whether the uplink ends the session before its closing handshake, so that the
    // downlink sees the client's end rather than the server's answer to the close.
    [[nodiscard]] virtual bool uplink_ends_session_first() const { return false; }

    // ---- downlink

    // Asked before each wait: the downlink leaves at once when true.
    [[nodiscard]] virtual bool downlink_done() { return false; }
    // Whether the downlink also waits for the engine to drop its event receiver (after
    // the session token, before the connection), so that a session with nothing
    // arriving still ends at once; downlink_done() is then asked again. Otherwise the
    // receiver's end is seen only when an event cannot be delivered.
    [[nodiscard]] virtual bool downlink_watches_receiver() const { return false; }
    // When the downlink's timer is due next; nullopt: not set.
    [[nodiscard]] virtual std::optional<rt::Instant> downlink_due() const { return std::nullopt; }
    virtual boost::asio::awaitable<Step> on_downlink_due() { co_return Step::go_on; }
    virtual boost::asio::awaitable<Step> on_report(UplinkReport /*report*/) { co_return Step::go_on; }
    // The session token fired.
    virtual boost::asio::awaitable<Step> on_session_end() = 0;
    // A message or the error that ended the connection; nullopt: it ended without a
    // close message.
    virtual boost::asio::awaitable<Step> on_incoming(std::optional<net::WsIncoming> item) = 0;
    // After the downlink's loop: the last events.
    virtual boost::asio::awaitable<void> finish_downlink() { co_return; }

protected:
    WsSessionIo io_;

private:
    friend boost::asio::awaitable<void> run_ws_uplink(std::shared_ptr<WsSessionFlow> flow);
    friend boost::asio::awaitable<void> run_ws_downlink(std::shared_ptr<WsSessionFlow> flow);
    friend boost::asio::awaitable<void> run_ws_session(std::shared_ptr<WsSessionFlow> flow, std::string provider);
};

// How the end of a connection reads to the engine: the error and the Closed reason.
struct ConnectionEnd {
    ProviderError error;
    std::string reason;
};

// The end an item of the connection means: without a close message Network "connection
// closed" ("connection closed"); a read failure Network with the transport's text
// ("connection lost"); a close message SessionEnded "server closed the connection: {code}
// {reason}", empty after the colon when it had no code ("closed by server"); nullopt for
// any other message.
[[nodiscard]] std::optional<ConnectionEnd> connection_end(const std::optional<net::WsIncoming>& item);

// Writes a message that must reach the service even as the session ends (its finish):
// waits at most kWsLastWordLimit for the write, and not for the session's token. A write
// still waiting when the limit passes stays on the writer, ahead of the close message,
// and counts as done; the write's error when it failed.
boost::asio::awaitable<net::WsWriter::Result> write_last_word(net::WsWriter& writer, rt::RuntimeClock& clock,
                                                             std::string data, bool binary = false);

// Runs the flow's uplink and downlink under rt::SessionTasks (`provider` names it in the
// supervisor's log lines) on a strand of the caller's executor; returns once both have
// ended or been aborted.
boost::asio::awaitable<void> run_ws_session(std::shared_ptr<WsSessionFlow> flow, std::string provider);

}  // namespace qx::providers
