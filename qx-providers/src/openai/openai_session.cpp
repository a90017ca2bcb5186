#include "qx/providers/openai/openai_session.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "qx/base64.hpp"
#include "qx/log.hpp"
#include "qx/providers/openai/error_classification.hpp"
#include "qx/providers/openai/output_audio.hpp"
#include "qx/providers/openai/server_event.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/providers/transcript_segmenter.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/session_tasks.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/unless_cancelled.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::openai {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using SendResult = std::expected<void, ProviderError>;

constexpr std::string_view kTarget = "qx_providers::openai::session";

// ---- uplink helpers

// Sends the event unless the session ends first: once it has ended nobody reads what
// follows, and the close message must not wait behind the rest of the audio (the
// session's tasks get only a short grace before they are aborted).
asio::awaitable<SendResult> send_in_session(net::WsWriter& writer, const rt::CancellationToken& session,
                                            const ClientEvent& event) {
    auto send = send_client_event(writer, event);
    auto sent = co_await rt::unless_cancelled(session, std::move(send));
    if (!sent) co_return std::unexpected(ProviderError{ProviderError::Kind::Network, "the session has ended"});
    co_return std::move(*sent);
}

asio::awaitable<SendResult> send_chunk(net::WsWriter& writer, const rt::CancellationToken& session,
                                       std::span<const std::uint8_t> chunk) {
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const ClientEvent append = ClientEvent::InputAudioBufferAppend{base64::encode(chunk)};
    auto sent = co_await send_in_session(writer, session, append);
    co_return sent;
}

// Appends `bytes` to `pending` and sends every whole chunk it then holds.
asio::awaitable<SendResult> queue_audio(Bytes& pending, const Bytes& bytes, net::WsWriter& writer,
                                        const rt::CancellationToken& session) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::size_t sent = 0;
    SendResult result;
    while (pending.size() - sent >= kChunkBytes) {
        result = co_await send_chunk(writer, session, std::span(pending).subspan(sent, kChunkBytes));
        if (!result) break;
        sent += kChunkBytes;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
    co_return result;
}

// Passes every audio vector already waiting to queue_audio, without waiting for more.
asio::awaitable<SendResult> drain_audio_queue(rt::MpscReceiver<PcmChunk>& audio, Bytes& pending,
                                              net::WsWriter& writer, const rt::CancellationToken& session) {
    for (;;) {
        auto next = audio.try_recv();
        if (!next) co_return SendResult{};
        auto r = co_await queue_audio(pending, *next, writer, session);
        if (!r) co_return r;
    }
}

// Sends what is pending as one last chunk, padded with zeros; an odd last byte (half a
// sample) is dropped first.
asio::awaitable<SendResult> send_last_part(Bytes& pending, net::WsWriter& writer,
                                           const rt::CancellationToken& session) {
    if (pending.size() % 2 != 0) pending.pop_back();
    if (pending.empty()) co_return SendResult{};
    Bytes last = pad_to_chunk(std::exchange(pending, {}));
    co_return co_await send_chunk(writer, session, last);
}

// ---- the flow

// A list of one event. Event lists are built into named variables before they are
// handed to a co_await: g++ 12 mishandles temporaries and braced lists in co_await
// expressions (it may destroy them twice).
std::vector<ProviderEvent> one(ProviderEvent event) {
    std::vector<ProviderEvent> events;
    events.push_back(std::move(event));
    return events;
}

// How a session ends.
struct Ending {
    enum class Way { normal, error, lost };
    Way way = Way::normal;
    std::optional<ProviderError> error;

    static Ending normal() { return {}; }
    static Ending lost() { return {Way::lost, std::nullopt}; }
    static Ending failed(ProviderError e) { return {Way::error, std::move(e)}; }
};

class OpenAiFlow final : public WsSessionFlow {
public:
    OpenAiFlow(WsSessionIo io, std::string session_id, bool speech_output)
        : WsSessionFlow(std::move(io)), clock_(*io_.clock), segmenter_(std::move(session_id)),
          speech_output_(speech_output) {
        pending_.reserve(2 * kChunkBytes);
    }

    // ---- uplink

    std::optional<rt::Instant> uplink_due() const override { return next_silence_; }
    std::string close_reason() const override { return "client closed"; }
    // "session.close", unless the service ended the session itself.
    asio::awaitable<void> send_last_word() override {
        if (!close_sent_ && !service_ended_) (void)co_await send_session_close();
    }

    asio::awaitable<Step> on_control(std::optional<ProviderControl> item) override {
        if (!item) co_return Step::go_on;  // the stream dropped its control sender
        if (std::holds_alternative<ProviderControl::UpdateGlossary>(item->value)) {
            log::debug(kTarget, "glossary update ignored (unsupported)", {{"provider", "openai"}});
            co_return Step::go_on;
        }
        if (std::holds_alternative<ProviderControl::Flush>(item->value)) {
            auto sent = co_await end_utterance();
            if (sent) co_return Step::go_on;
            ProviderError error = std::move(sent.error());
            co_return co_await fail(std::move(error));
        }
        co_return co_await finish();
    }

    asio::awaitable<Step> on_audio(std::optional<PcmChunk> audio) override {
        if (!audio) co_return co_await finish();  // no more audio will come
        // Real audio postpones the silence.
        if (next_silence_) next_silence_ = clock_.now() + kFirstSilenceDelay;
        auto sent = co_await queue_audio(pending_, *audio, io_.writer, io_.token);
        if (sent) co_return Step::go_on;
        ProviderError error = std::move(sent.error());
        co_return co_await fail(std::move(error));
    }

    asio::awaitable<Step> on_uplink_due() override {
        const rt::Instant now = clock_.now();
        if (now >= silence_until_) {  // the tail is over
            next_silence_.reset();
            co_return Step::go_on;
        }
        auto sent = co_await send_chunk(io_.writer, io_.token, kSilence);
        if (!sent) {
            ProviderError error = std::move(sent.error());
            co_return co_await fail(std::move(error));
        }
        next_silence_ = now + kSilenceInterval;
        co_return Step::go_on;
    }

    // ---- downlink

    bool downlink_done() override {
        // The stream has dropped its receiver: nothing more can be told.
        if (!io_.events.is_closed()) return false;
        ending_ = Ending::lost();
        return true;
    }

    bool downlink_watches_receiver() const override { return true; }

    std::optional<rt::Instant> downlink_due() const override {
        std::optional<rt::Instant> deadline = segmenter_.next_deadline();
        if (drain_deadline_ && (!deadline || *drain_deadline_ < *deadline)) deadline = drain_deadline_;
        return deadline;
    }

    asio::awaitable<Step> on_report(UplinkReport report) override {
        if (auto* failed = std::get_if<UplinkReport::Failed>(&report.value)) {
            co_return end_with(Ending::failed(std::move(failed->error)));
        }
        if (report.is<UplinkReport::UtteranceEnded>()) {
            segmenter_.mark_utterance_ended();
        } else {
            drain_deadline_ = clock_.now() + kDrainWindow;
        }
        co_return Step::go_on;
    }

    asio::awaitable<Step> on_session_end() override { co_return end_with(Ending::normal()); }

    asio::awaitable<Step> on_incoming(std::optional<net::WsIncoming> item) override {
        std::optional<Ending> ending = co_await incoming(item);
        // An error end here comes from the service or the connection, not from the client.
        if (ending && ending->way == Ending::Way::error) service_ended_ = true;
        co_return end_with(std::move(ending));
    }

    asio::awaitable<Step> on_downlink_due() override { co_return end_with(co_await on_timer()); }

    asio::awaitable<void> finish_downlink() override {
        co_await end(std::move(ending_));
        io_.events.reset();
    }

private:
    // ---- uplink

    // An end-of-utterance mark: the utterance's audio goes out at once, its last part
    // padded, and the service is kept fed with silence for a while so that it completes
    // the utterance.
    asio::awaitable<SendResult> end_utterance() {
        auto drained = co_await drain_audio_queue(io_.audio, pending_, io_.writer, io_.token);
        if (!drained) co_return drained;
        auto last = co_await send_last_part(pending_, io_.writer, io_.token);
        if (!last) co_return last;
        const rt::Instant now = clock_.now();
        silence_until_ = now + kSilenceTail;
        next_silence_ = now + kFirstSilenceDelay;
        UplinkReport ended(UplinkReport::UtteranceEnded{});
        co_await report(std::move(ended));
        co_return SendResult{};
    }

    // The input has ended: the rest of the audio, "session.close", then the downlink's
    // drain window (bounded here too); the frame then sends the close message.
    asio::awaitable<Step> finish() {
        if (io_.token.is_cancelled()) co_return Step::leave;
        // A failed write here only ends the uplink early, with no "session.close" after it:
        // the downlink learns of the end through the token or the connection.
        const bool closed = co_await send_rest_and_close();
        if (!closed) co_return left_on_failure();
        UplinkReport input_ended(UplinkReport::InputEnded{});
        co_await report(std::move(input_ended));
        co_await rt::select(rt::biased, rt::on_cancel(io_.token), rt::on_sleep(clock_, kFinishWait));
        co_return Step::leave;
    }

    // How the uplink leaves after a write that did not succeed: one the session's end cut
    // short is no failure of the connection, and the uplink leaves as on any end.
    Step left_on_failure() const { return io_.token.is_cancelled() ? Step::leave : Step::failed; }

    // The audio still waiting, the last part padded, then "session.close"; false at the
    // first failed write.
    asio::awaitable<bool> send_rest_and_close() {
        auto drained = co_await drain_audio_queue(io_.audio, pending_, io_.writer, io_.token);
        if (!drained) co_return false;
        auto last = co_await send_last_part(pending_, io_.writer, io_.token);
        if (!last) co_return false;
        auto sent = co_await send_session_close();
        co_return sent.has_value();
    }

    // "session.close" once, bounded by kWsLastWordLimit and not by the session's token:
    // a stop that ends the session while the uplink is behind must not cut it off.
    asio::awaitable<SendResult> send_session_close() {
        if (close_sent_) co_return SendResult{};
        close_sent_ = true;
        const ClientEvent close = ClientEvent::SessionClose{};
        auto text = close.to_json();
        if (!text) co_return std::unexpected(ProviderError{ProviderError::Kind::Protocol, std::move(text.error())});
        auto sent = co_await write_last_word(io_.writer, clock_, std::move(*text));
        if (!sent) co_return std::unexpected(ProviderError::from_ws(sent.error()));
        co_return SendResult{};
    }

    // A write failed while running: the downlink ends the session with the error, and
    // the uplink leaves with only the close message.
    asio::awaitable<Step> fail(ProviderError error) {
        const Step step = left_on_failure();
        UplinkReport failed(UplinkReport::Failed{std::move(error)});
        co_await report(std::move(failed));
        co_await rt::select(rt::biased, rt::on_cancel(io_.token), rt::on_sleep(clock_, kFailureWait));
        co_return step;
    }

    // Waits for room in the report queue; a downlink that is gone (or a session that
    // ended meanwhile) makes the report moot.
    asio::awaitable<void> report(UplinkReport r) {
        (void)co_await rt::send_or_cancel(io_.reports_tx, io_.token, std::move(r));
    }

    // ---- downlink

    Step end_with(std::optional<Ending> ending) {
        if (!ending) return Step::go_on;
        ending_ = std::move(*ending);
        return Step::leave;
    }

    // Delivers events; an end when they could not all be delivered.
    asio::awaitable<std::optional<Ending>> deliver(std::vector<ProviderEvent> events) {
        if (events.empty()) co_return std::nullopt;
        auto delivered = co_await forward_events(std::move(events), io_.events, io_.token);
        if (delivered.outcome != ForwardOutcome::done) co_return Ending::lost();
        co_return std::nullopt;
    }

    // The end by a closed or lost connection: the service's last error when it sent one.
    Ending closed_by_peer(std::uint16_t code, std::string_view reason) const {
        if (last_server_error_) return Ending::failed(*last_server_error_);
        return Ending::failed(ProviderError::from_close(code, reason));
    }

    asio::awaitable<std::optional<Ending>> incoming(std::optional<net::WsIncoming>& item) {
        if (net::ended_without_close(item)) co_return closed_by_peer(1006, "connection lost");
        if (!*item) co_return Ending::failed(ProviderError::from_ws(item->error()));
        net::WsMessage& m = **item;
        switch (m.kind) {
            case net::WsMessage::Kind::close: {
                auto [code, reason] = close_code_and_reason(m.close);
                co_return closed_by_peer(code, reason);
            }
            case net::WsMessage::Kind::ping:
            case net::WsMessage::Kind::pong: co_return std::nullopt;
            case net::WsMessage::Kind::binary:
                if (!unicode::is_well_formed(m.data)) co_return std::nullopt;
                break;
            case net::WsMessage::Kind::text: break;
        }
        co_return co_await on_text(m.data);
    }

    asio::awaitable<std::optional<Ending>> on_text(std::string_view text) {
        auto parsed = parse_server_event(text);
        const rt::Instant now = clock_.now();
        if (!parsed) {
            log::warn(kTarget, "unparseable server event",
                      {{"provider", "openai"}, {"error", log::Display{parsed.error()}}});
            auto events = one(ProviderEvent::Warning{fmt::format("openai sent an unparseable event: {}", parsed.error())});
            co_return co_await deliver(std::move(events));
        }
        auto& ev = parsed->value;
        if (auto* error = std::get_if<ServerEvent::Error>(&ev)) {
            ProviderError classified = classify_openai_error(error->error);
            std::string text_of_error = classified.display();
            last_server_error_ = std::move(classified);
            auto events = one(ProviderEvent::Warning{fmt::format("openai error: {}", text_of_error)});
            co_return co_await deliver(std::move(events));
        }
        if (std::holds_alternative<ServerEvent::SessionClosed>(ev)) {
            co_return Ending::failed(ProviderError{ProviderError::Kind::SessionEnded, "the server closed the session"});
        }
        if (auto* d = std::get_if<ServerEvent::InputTranscriptDelta>(&ev)) {
            auto events = segmenter_.segment_transcript(TranscriptKind::Source, d->delta, now);
            co_return co_await deliver(std::move(events));
        }
        if (auto* d = std::get_if<ServerEvent::OutputTranscriptDelta>(&ev)) {
            auto events = segmenter_.segment_transcript(TranscriptKind::Target, d->delta, now);
            co_return co_await deliver(std::move(events));
        }
        if (auto* d = std::get_if<ServerEvent::OutputAudioDelta>(&ev)) {
            const std::optional<std::string> item = segmenter_.target_item_in_progress();
            auto events = apply_output_audio_rules(*d, audio_format_warned_, speech_output_, item);
            co_return co_await deliver(std::move(events));
        }
        co_return std::nullopt;  // session.created, session.updated, anything else
    }

    asio::awaitable<std::optional<Ending>> on_timer() {
        const rt::Instant now = clock_.now();
        if (drain_deadline_ && *drain_deadline_ <= now) {
            log::warn(kTarget, "no session.closed within the drain window", {{"provider", "openai"}});
            co_return Ending::normal();
        }
        auto events = segmenter_.take_due(now);
        co_return co_await deliver(std::move(events));
    }

    asio::awaitable<void> end(Ending ending) {
        if (ending.way == Ending::Way::lost) {
            log::debug(kTarget, "stream handle dropped", {{"provider", "openai"}});
            co_return;
        }
        // Once "session.close" is sent, every end is the expected one.
        if (drain_deadline_) ending = Ending::normal();
        std::vector<ProviderEvent> last = segmenter_.finish(clock_.now());
        if (ending.error) {
            const std::string text = ending.error->display();
            log::warn(kTarget, "session ended with an error", {{"provider", "openai"}, {"error", log::Display{text}}});
            last.emplace_back(ProviderEvent::Error{*ending.error});
            last.emplace_back(ProviderEvent::Closed{text});
        } else {
            log::info(kTarget, "session closed", {{"provider", "openai"}});
            last.emplace_back(ProviderEvent::Closed{"closed"});
        }
        co_await rt::send_final(io_.events, std::move(last), clock_);
    }

    static inline const Bytes kSilence = Bytes(kChunkBytes, 0);

    rt::RuntimeClock& clock_;

    // The uplink's.
    Bytes pending_;                            // fewer than 9600 bytes after each audio vector
    rt::Instant silence_until_{};              // end of the silence tail
    std::optional<rt::Instant> next_silence_;  // the tail runs while present
    bool close_sent_ = false;                  // "session.close" is on the writer

    // The downlink's.
    TranscriptSegmenter segmenter_;                   // sentences and item ids, prefix = session id
    bool speech_output_ = false;                      // translated speech is passed on
    bool audio_format_warned_ = false;                // the output format warning was given
    std::optional<ProviderError> last_server_error_;  // the latest "error" message, classified
    std::optional<rt::Instant> drain_deadline_;       // set by InputEnded
    Ending ending_;                                   // how the session ended
    bool service_ended_ = false;                      // the service or the connection ended it
};

}  // namespace

Bytes pad_to_chunk(Bytes bytes) {
    if (const std::size_t rest = bytes.size() % kChunkBytes; rest != 0) bytes.resize(bytes.size() + kChunkBytes - rest, 0);
    return bytes;
}

asio::awaitable<SendResult> send_client_event(net::WsWriter& writer, const ClientEvent& event) {
    auto text = event.to_json();
    if (!text) co_return std::unexpected(ProviderError{ProviderError::Kind::Protocol, std::move(text.error())});
    auto sent = co_await writer.send_text(std::move(*text));
    if (!sent) co_return std::unexpected(ProviderError::from_ws(sent.error()));
    co_return SendResult{};
}

asio::awaitable<void> run_openai_session(WsSessionIo io, std::string session_id, bool speech_output) {
    auto flow = std::make_shared<OpenAiFlow>(std::move(io), std::move(session_id), speech_output);
    co_await run_ws_session(std::move(flow), "openai");
}

}  // namespace qx::providers::openai
