#include "qx/providers/qwen/qwen_session_task.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/base64.hpp"
#include "qx/log.hpp"
#include "qx/providers/qwen/client_event.hpp"
#include "qx/providers/qwen/qwen_normalizer.hpp"
#include "qx/providers/qwen/server_event.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/unless_cancelled.hpp"

namespace qx::providers::qwen {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "qx_providers::qwen";

std::uint64_t whole_ms(std::uint64_t us) { return us / 1000; }

// One session's state; both loops run on one strand.
class QwenSession {
public:
    QwenSession(QwenSessionInputs in, net::WsReader reader, net::WsWriter writer, rt::RuntimeClock& clock)
        : clock_(clock),
          base_(clock.now()),
          reader_(std::move(reader)),
          writer_(std::move(writer)),
          audio_(std::move(in.audio)),
          control_(std::move(in.control)),
          events_(std::move(in.events)),
          encoder_(std::move(in.encoder)),
          normalizer_(in.target),
          transport_(std::move(in.transport)) {}

    asio::awaitable<void> uplink();
    asio::awaitable<void> downlink();

    const rt::CancellationToken& token() const { return token_; }

private:
    enum class Next { go_on, leave };

    std::uint64_t since_start_us(rt::Instant now) const {
        auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - base_).count();
        return d < 0 ? 0 : static_cast<std::uint64_t>(d);
    }

    asio::awaitable<Next> on_tick(rt::Interval& interval);
    Next evaluate_health(rt::Instant now);
    asio::awaitable<Next> on_control(std::optional<ProviderControl> item);
    asio::awaitable<Next> on_audio(PcmChunk chunk);
    asio::awaitable<bool> send_audio_chunk(std::span<const std::uint8_t> pcm);
    asio::awaitable<bool> send_client_event(const ClientEvent& event);
    std::vector<ProviderEvent> events_for(std::optional<net::WsIncoming> item);

    rt::RuntimeClock& clock_;
    const rt::Instant base_;
    rt::CancellationToken token_;  // the session token, shared by both loops
    UplinkStats stats_;            // pings: written by the uplink; pongs: by the downlink

    net::WsReader reader_;  // downlink only
    net::WsWriter writer_;  // uplink only
    rt::MpscReceiver<PcmChunk> audio_;
    rt::MpscReceiver<ProviderControl> control_;
    rt::MpscSender<ProviderEvent> events_;
    OggOpusEncoder encoder_;
    QwenNormalizer normalizer_;
    std::shared_ptr<TransportState> transport_;

    // Uplink watch state.
    rt::Instant ping_deadline_{};
    std::chrono::microseconds longest_send_{0};  // since the last evaluation
    std::optional<rt::Instant> degraded_since_;
    std::uint64_t chunk_ms_ = 20;                // duration of the latest chunk
    bool audio_open_ = true;
    bool no_fallback_logged_ = false;
};

asio::awaitable<void> QwenSession::uplink() {
    auto ends_session = token_.drop_guard();  // however the loop ends
    // First tick at once; a tick that comes late pushes the schedule back (reset below).
    rt::Interval interval(clock_, kHealthTick, rt::MissedTick::skip);
    ping_deadline_ = clock_.now() + kPingEvery;

    for (;;) {
        Next next = Next::go_on;
        // Once the engine stops feeding audio, its queue leaves the select; the rest goes on.
        auto r = co_await rt::select(rt::biased, rt::on_cancel(token_), rt::on_tick(interval), rt::on_recv(control_),
                                     rt::only_if(audio_open_, rt::on_recv(audio_)));
        switch (r.index()) {
            case 0: next = Next::leave; break;
            case 1: next = co_await on_tick(interval); break;
            case 2: next = co_await on_control(std::move(std::get<2>(r))); break;
            case 3:
                if (auto& chunk = std::get<3>(r)) {
                    next = co_await on_audio(std::move(*chunk));
                } else {
                    audio_open_ = false;
                }
                break;
        }
        if (next == Next::leave) break;
    }

    // Leaving: end the downlink too, then the closing handshake within its limit.
    token_.cancel();
    auto close = writer_.close(1000, std::string(), kCloseLimit);
    (void)co_await rt::timeout(clock_, kCloseLimit, std::move(close));
}

asio::awaitable<QwenSession::Next> QwenSession::on_tick(rt::Interval& interval) {
    interval.reset();  // missed ticks are delayed, not repeated
    const rt::Instant now = clock_.now();
    if (now >= ping_deadline_ && !stats_.ping_outstanding()) {
        ping_deadline_ = now + kPingEvery;
        ++stats_.pings_sent;
        stats_.last_ping_us = since_start_us(now);
        // A ping stuck behind a stalled connection gives way to the session token like
        // every other write.
        auto ping = writer_.send_ping(ping_payload(stats_.pings_sent));
        auto sent = co_await rt::unless_cancelled(token_, std::move(ping));
        if (!sent || !*sent) co_return Next::leave;
    }
    co_return evaluate_health(clock_.now());
}

QwenSession::Next QwenSession::evaluate_health(rt::Instant now) {
    HealthSample sample;
    sample.longest_send = std::exchange(longest_send_, std::chrono::microseconds{0});
    sample.queued_chunks = audio_open_ ? audio_.size() : 0;
    sample.chunk_ms = chunk_ms_;
    sample.now_us = since_start_us(now);
    sample.stats = &stats_;
    auto reason = uplink_degraded_reason(sample);
    if (!reason) {
        degraded_since_.reset();
        return Next::go_on;
    }
    if (!degraded_since_) degraded_since_ = now;
    if (now - *degraded_since_ < kDegradedFor) return Next::go_on;

    if (transport_) {
        log::warn(kTarget, "websocket uplink degraded, switching to aoq",
                  {{"provider", "qwen"}, {"reason", *reason}});
        transport_->prefer_aoq.store(true, std::memory_order_relaxed);
        (void)events_.try_send(ProviderEvent::Warning{
            fmt::format("qwen: websocket uplink degraded ({}); switching to aoq", *reason)});
        return Next::leave;
    }
    if (!no_fallback_logged_) {
        no_fallback_logged_ = true;
        log::warn(kTarget, "websocket uplink degraded (no aoq fallback)", {{"provider", "qwen"}, {"reason", *reason}});
    }
    return Next::go_on;
}

asio::awaitable<QwenSession::Next> QwenSession::on_control(std::optional<ProviderControl> item) {
    if (item) {
        if (std::holds_alternative<ProviderControl::UpdateGlossary>(item->value)) {
            // The service takes its corpus only with the session description.
            (void)events_.try_send(ProviderEvent::Warning{"qwen: glossary changes apply from the next session"});
            co_return Next::go_on;
        }
        if (std::holds_alternative<ProviderControl::Flush>(item->value)) {
            // Silence lets the service's turn detection end the utterance now.
            static const std::vector<std::uint8_t> silence(kCommitSilenceBytes, 0);
            co_return co_await send_audio_chunk(silence) ? Next::go_on : Next::leave;
        }
    }
    // End, or the control queue closed: ask the service to finish and give it a moment.
    const ClientEvent finish{ClientEvent::SessionFinish{}};
    if (!co_await send_client_event(finish)) co_return Next::leave;
    co_await await_session_end(token_, events_, clock_);
    co_return Next::leave;
}

asio::awaitable<QwenSession::Next> QwenSession::on_audio(PcmChunk chunk) {
    if (chunk.empty()) co_return Next::go_on;
    chunk_ms_ = std::max<std::uint64_t>(1, chunk.size() * 1000 / 32000);
    const rt::Instant started = clock_.now();
    if (!co_await send_audio_chunk(chunk)) co_return Next::leave;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - started);
    longest_send_ = std::max(longest_send_, took);
    co_return Next::go_on;
}

asio::awaitable<bool> QwenSession::send_audio_chunk(std::span<const std::uint8_t> pcm) {
    auto pages = encoder_.encode(pcm);
    if (!pages) {
        const ProviderError error{ProviderError::Kind::Protocol, pages.error().message};
        log::error(kTarget, "cannot encode audio", {{"provider", "qwen"}, {"error", log::Display{error.display()}}});
        co_return false;
    }
    for (const auto& page : *pages) {
        const ClientEvent append{ClientEvent::AudioAppend{base64::encode(page)}};
        if (!co_await send_client_event(append)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> QwenSession::send_client_event(const ClientEvent& event) {
    auto text = encode_client_event(event);
    if (!text) {
        log::error(kTarget, "cannot encode client event", {{"provider", "qwen"}, {"error", log::Display{text.error()}}});
        co_return false;
    }
    auto send = writer_.send_text(std::move(*text));
    auto sent = co_await rt::unless_cancelled(token_, std::move(send));
    if (!sent) co_return false;  // the session is ending
    if (!*sent) {
        log::warn(kTarget, "send failed", {{"provider", "qwen"}, {"error", log::Display{sent->error().text()}}});
        co_return false;
    }
    co_return true;
}

std::vector<ProviderEvent> QwenSession::events_for(std::optional<net::WsIncoming> item) {
    using Kind = ProviderError::Kind;
    if (net::ended_without_close(item)) {
        return normalizer_.finish(ProviderError{Kind::Network, "connection closed"}, "connection closed");
    }
    if (!*item) {
        return normalizer_.finish(ProviderError{Kind::Network, item->error().text()}, "connection lost");
    }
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
        case net::WsMessage::Kind::close: {
            std::string detail = m.close ? fmt::format("{} {}", m.close->code, m.close->reason) : std::string();
            return normalizer_.finish(
                ProviderError{Kind::SessionEnded, fmt::format("server closed the connection: {}", detail)},
                "closed by server");
        }
        case net::WsMessage::Kind::binary:
        case net::WsMessage::Kind::ping:
            return {};
    }
    return {};
}

asio::awaitable<void> QwenSession::downlink() {
    auto ends_session = token_.drop_guard();  // however the loop ends
    for (;;) {
        auto r = co_await rt::select(rt::biased, rt::on_cancel(token_), rt::on_recv(reader_.queue()));
        if (r.index() == 0) {
            auto last = normalizer_.finish(std::nullopt, "closed by client");
            co_await flush_events(std::move(last), events_, clock_);
            break;
        }
        auto out = events_for(std::move(std::get<1>(r)));
        auto delivered = co_await forward_events(std::move(out), events_, token_);
        if (delivered.outcome == ForwardOutcome::done) {
            if (normalizer_.closed()) break;
            continue;
        }
        if (delivered.outcome == ForwardOutcome::cancelled) {
            auto rest = std::move(delivered.rest);
            for (auto& e : normalizer_.finish(std::nullopt, "closed by client")) rest.push_back(std::move(e));
            co_await flush_events(std::move(rest), events_, clock_);
        }
        break;  // delivered the end, or the engine is gone
    }
    token_.cancel();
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
    auto [reader, writer] = std::move(inputs.connection).split();
    QwenSession session(std::move(inputs), std::move(reader), std::move(writer), clock);

    // Both loops on one strand: they share the session's state without a lock.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [order, uplink_error, downlink_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, session.uplink(), asio::deferred),
                                                         asio::co_spawn(strand, session.downlink(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& error : {uplink_error, downlink_error}) {
        if (!error) continue;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::error(kTarget, "session task failed", {{"provider", "qwen"}, {"error", log::Display{e.what()}}});
        }
    }
    log::info(kTarget, "session task finished", {{"provider", "qwen"}});
}

}  // namespace qx::providers::qwen
