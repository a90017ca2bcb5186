#include "qx/providers/qwen/qwen_session_task.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qx/base64.hpp"
#include "qx/log.hpp"
#include "qx/providers/qwen/client_event.hpp"
#include "qx/providers/qwen/qwen_normalizer.hpp"
#include "qx/providers/qwen/server_event.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/providers/ws_session.hpp"
#include "qx/rt/unless_cancelled.hpp"

namespace qx::providers::qwen {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "qx_providers::qwen";

std::uint64_t whole_ms(std::uint64_t us) { return us / 1000; }

// One session's flow: the uplink encodes and sends, pings and watches its own health;
// the downlink decodes, normalises and delivers.
class QwenFlow final : public WsSessionFlow {
public:
    QwenFlow(QwenSessionInputs in, rt::RuntimeClock& clock)
        : WsSessionFlow(WsSessionIo(std::move(in.connection), std::move(in.audio), std::move(in.control),
                                    std::move(in.events), clock)),
          clock_(clock),
          base_(clock.now()),
          encoder_(std::move(in.encoder)),
          normalizer_(in.target),
          transport_(std::move(in.transport)),
          next_tick_(base_),  // the first health tick at once
          ping_deadline_(base_ + kPingEvery) {}

    // ---- uplink

    std::optional<rt::Instant> uplink_due() const override { return next_tick_; }
    // A busy audio queue must not hold back the health watch.
    TimerRank uplink_timer_rank() const override { return TimerRank::first; }
    // Leaving ends the downlink first, so that it reports the client's end.
    bool uplink_ends_session_first() const override { return true; }

    asio::awaitable<Step> on_uplink_due() override;
    asio::awaitable<Step> on_control(std::optional<ProviderControl> item) override;
    asio::awaitable<Step> on_audio(std::optional<PcmChunk> chunk) override;
    // The finish, unless the service ended the session itself or it is handed over.
    asio::awaitable<void> send_last_word() override;

    // ---- downlink

    asio::awaitable<Step> on_session_end() override;
    asio::awaitable<Step> on_incoming(std::optional<net::WsIncoming> item) override;

private:
    std::uint64_t since_start_us(rt::Instant now) const {
        auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - base_).count();
        return d < 0 ? 0 : static_cast<std::uint64_t>(d);
    }

    Step evaluate_health(rt::Instant now);
    // go_on once sent; leave when the session's end cut the write short; failed when the
    // audio could not be encoded or a write failed.
    asio::awaitable<Step> send_audio_chunk(std::span<const std::uint8_t> pcm);
    asio::awaitable<Step> send_client_event(const ClientEvent& event);
    // Puts "session.finish" on the writer once; waits at most kWsLastWordLimit for it to
    // be written, but not for the session's token: a stop that ends the session while the
    // uplink is behind must not cut off the finish. False when the write failed.
    asio::awaitable<bool> send_finish();
    std::vector<ProviderEvent> events_for(std::optional<net::WsIncoming> item);

    rt::RuntimeClock& clock_;
    const rt::Instant base_;
    UplinkStats stats_;  // pings: written by the uplink; pongs: by the downlink

    OggOpusEncoder encoder_;
    QwenNormalizer normalizer_;
    std::shared_ptr<TransportState> transport_;

    // Uplink watch state.
    rt::Instant next_tick_;  // a tick that comes late pushes the schedule back
    rt::Instant ping_deadline_;
    std::chrono::microseconds longest_send_{0};  // since the last evaluation
    std::optional<rt::Instant> degraded_since_;
    std::uint64_t chunk_ms_ = 20;                // duration of the latest chunk
    bool no_fallback_logged_ = false;
    bool finish_sent_ = false;                   // the uplink's: "session.finish" is on the writer
    bool service_ended_ = false;                 // the downlink's: the service or the connection ended it
    bool handed_over_ = false;                   // the uplink's: the session goes on over the SDK transport
};

asio::awaitable<Step> QwenFlow::on_uplink_due() {
    const rt::Instant now = clock_.now();
    next_tick_ = now + kHealthTick;  // missed ticks are delayed, not repeated
    if (now >= ping_deadline_ && !stats_.ping_outstanding()) {
        ping_deadline_ = now + kPingEvery;
        ++stats_.pings_sent;
        stats_.last_ping_us = since_start_us(now);
        // A ping stuck behind a stalled connection gives way to the session token like
        // every other write.
        auto ping = io_.writer.send_ping(ping_payload(stats_.pings_sent));
        auto sent = co_await rt::unless_cancelled(io_.token, std::move(ping));
        if (!sent) co_return Step::leave;
        if (!*sent) co_return Step::failed;
    }
    co_return evaluate_health(clock_.now());
}

Step QwenFlow::evaluate_health(rt::Instant now) {
    HealthSample sample;
    sample.longest_send = std::exchange(longest_send_, std::chrono::microseconds{0});
    sample.queued_chunks = io_.audio_open ? io_.audio.size() : 0;
    sample.chunk_ms = chunk_ms_;
    sample.now_us = since_start_us(now);
    sample.stats = &stats_;
    auto reason = uplink_degraded_reason(sample);
    if (!reason) {
        degraded_since_.reset();
        return Step::go_on;
    }
    if (!degraded_since_) degraded_since_ = now;
    if (now - *degraded_since_ < kDegradedFor) return Step::go_on;

    if (transport_) {
        log::warn(kTarget, "websocket uplink degraded, switching to aoq",
                  {{"provider", "qwen"}, {"reason", *reason}});
        transport_->prefer_aoq.store(true, std::memory_order_relaxed);
        handed_over_ = true;
        (void)io_.events.try_send(ProviderEvent::Warning{
            fmt::format("qwen: websocket uplink degraded ({}); switching to aoq", *reason)});
        return Step::leave;
    }
    if (!no_fallback_logged_) {
        no_fallback_logged_ = true;
        log::warn(kTarget, "websocket uplink degraded (no aoq fallback)", {{"provider", "qwen"}, {"reason", *reason}});
    }
    return Step::go_on;
}

asio::awaitable<Step> QwenFlow::on_control(std::optional<ProviderControl> item) {
    if (item) {
        if (std::holds_alternative<ProviderControl::UpdateGlossary>(item->value)) {
            // The service takes its corpus only with the session description.
            (void)io_.events.try_send(ProviderEvent::Warning{"qwen: glossary changes apply from the next session"});
            co_return Step::go_on;
        }
        if (std::holds_alternative<ProviderControl::Flush>(item->value)) {
            // Silence lets the service's turn detection end the utterance now.
            static const std::vector<std::uint8_t> silence(kCommitSilenceBytes, 0);
            co_return co_await send_audio_chunk(silence);
        }
    }
    // End, or the control queue closed: ask the service to finish and give it a moment.
    if (!co_await send_finish()) co_return Step::leave;
    co_await await_session_end(io_.token, io_.events, clock_);
    co_return Step::leave;
}

asio::awaitable<bool> QwenFlow::send_finish() {
    if (finish_sent_) co_return true;
    finish_sent_ = true;
    auto text = encode_client_event(ClientEvent{ClientEvent::SessionFinish{}});
    if (!text) {
        log::error(kTarget, "cannot encode client event", {{"provider", "qwen"}, {"error", log::Display{text.error()}}});
        co_return false;
    }
    auto sent = co_await write_last_word(io_.writer, clock_, std::move(*text));
    if (!sent) {
        log::warn(kTarget, "send failed", {{"provider", "qwen"}, {"error", log::Display{sent.error().text()}}});
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> QwenFlow::send_last_word() {
    if (!service_ended_ && !handed_over_) (void)co_await send_finish();
}

asio::awaitable<Step> QwenFlow::on_audio(std::optional<PcmChunk> chunk) {
    // Once the engine stops feeding audio the rest goes on without it.
    if (!chunk || chunk->empty()) co_return Step::go_on;
    chunk_ms_ = std::max<std::uint64_t>(1, chunk->size() * 1000 / 32000);
    const rt::Instant started = clock_.now();
    if (const Step sent = co_await send_audio_chunk(*chunk); sent != Step::go_on) co_return sent;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - started);
    longest_send_ = std::max(longest_send_, took);
    co_return Step::go_on;
}

asio::awaitable<Step> QwenFlow::send_audio_chunk(std::span<const std::uint8_t> pcm) {
    auto pages = encoder_.encode(pcm);
    if (!pages) {
        const ProviderError error{ProviderError::Kind::Protocol, pages.error().message};
        log::error(kTarget, "cannot encode audio", {{"provider", "qwen"}, {"error", log::Display{error.display()}}});
        co_return Step::failed;
    }
    for (const auto& page : *pages) {
        const ClientEvent append{ClientEvent::AudioAppend{base64::encode(page)}};
        if (const Step sent = co_await send_client_event(append); sent != Step::go_on) co_return sent;
    }
    co_return Step::go_on;
}

asio::awaitable<Step> QwenFlow::send_client_event(const ClientEvent& event) {
    auto text = encode_client_event(event);
    if (!text) {
        log::error(kTarget, "cannot encode client event", {{"provider", "qwen"}, {"error", log::Display{text.error()}}});
        co_return Step::failed;
    }
    auto send = io_.writer.send_text(std::move(*text));
    auto sent = co_await rt::unless_cancelled(io_.token, std::move(send));
    if (!sent) co_return Step::leave;  // the session is ending
    if (!*sent) {
        log::warn(kTarget, "send failed", {{"provider", "qwen"}, {"error", log::Display{sent->error().text()}}});
        co_return Step::failed;
    }
    co_return Step::go_on;
}

std::vector<ProviderEvent> QwenFlow::events_for(std::optional<net::WsIncoming> item) {
    if (auto end = connection_end(item)) return normalizer_.finish(std::move(end->error), std::move(end->reason));
    net::WsMessage& m = **item;
    switch (m.kind) {
        case net::WsMessage::Kind::text: {
            auto event = parse_server_event(m.data);
            if (!event) {
                log::warn(kTarget, "skipping server event",
                          {{"provider", "qwen"}, {"error", log::Display{event.error().display()}}});
                return {};
            }
            return normalize_qwen_event(normalizer_, std::move(*event));
        }
        case net::WsMessage::Kind::pong:
            (void)accept_pong(stats_, m.data, since_start_us(clock_.now()));
            return {};
        case net::WsMessage::Kind::close:  // an end, taken above
        case net::WsMessage::Kind::binary:
        case net::WsMessage::Kind::ping:
            return {};
    }
    return {};
}

asio::awaitable<Step> QwenFlow::on_session_end() {
    auto last = normalizer_.finish(std::nullopt, "closed by client");
    co_await flush_events(std::move(last), io_.events, clock_);
    co_return Step::leave;
}

asio::awaitable<Step> QwenFlow::on_incoming(std::optional<net::WsIncoming> item) {
    auto out = events_for(std::move(item));
    // Closed by what came from the service (its finish, a fatal error, the connection's end).
    if (normalizer_.closed()) service_ended_ = true;
    const std::function<std::vector<ProviderEvent>()> client_end = [this] {
        return normalizer_.finish(std::nullopt, "closed by client");
    };
    const bool delivered = co_await deliver_or_flush(std::move(out), io_.events, io_.token, clock_, client_end);
    co_return delivered && !normalizer_.closed() ? Step::go_on : Step::leave;
}

}  // namespace

bool accept_pong(UplinkStats& stats, std::string_view payload, std::uint64_t now_us) {
    if (payload.size() != 8) return false;
    std::uint64_t seq = 0;
    for (unsigned char c : payload) seq = (seq << 8) | c;
    if (seq != stats.pings_sent || seq <= stats.last_pong) return false;
    stats.last_round_trip_us = now_us > stats.last_ping_us ? now_us - stats.last_ping_us : 0;
    stats.last_pong = seq;
    return true;
}

std::string ping_payload(std::uint64_t seq) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
        seq >>= 8;
    }
    return out;
}

std::optional<std::string> uplink_degraded_reason(const HealthSample& s) {
    const auto blocked_us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.longest_send.count()));
    if (s.longest_send >= kBlockedSend) return fmt::format("a send blocked for {} ms", whole_ms(blocked_us));
    const std::uint64_t backlog_ms = s.queued_chunks * s.chunk_ms;
    if (backlog_ms >= kBacklogLimitMs) return fmt::format("{} ms of audio waiting to be sent", backlog_ms);
    if (s.stats != nullptr) {
        const UplinkStats& st = *s.stats;
        if (st.ping_outstanding()) {
            const std::uint64_t age_us = s.now_us > st.last_ping_us ? s.now_us - st.last_ping_us : 0;
            if (age_us >= static_cast<std::uint64_t>(std::chrono::microseconds(kPongOverdue).count())) {
                return fmt::format("no pong for {} ms", whole_ms(age_us));
            }
        }
        if (st.last_pong > 0 &&
            st.last_round_trip_us >= static_cast<std::uint64_t>(std::chrono::microseconds(kSlowRoundTrip).count())) {
            return fmt::format("ping round trip {} ms", whole_ms(st.last_round_trip_us));
        }
    }
    return std::nullopt;
}

asio::awaitable<void> run_qwen_session(QwenSessionInputs inputs, rt::RuntimeClock& clock) {
    auto flow = std::make_shared<QwenFlow>(std::move(inputs), clock);
    co_await run_ws_session(std::move(flow), "qwen");
    log::info(kTarget, "session task finished", {{"provider", "qwen"}});
}

}  // namespace qx::providers::qwen
