#include "qx/providers/seed/seed_session.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/providers/seed/seed_normalizer.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/providers/ws_session.hpp"
#include "qx/rt/unless_cancelled.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::seed {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;

namespace {

constexpr std::string_view kTarget = "qx_providers::seed";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// One session's flow: the uplink cuts audio into frames and turns control items into
// requests; the downlink decodes, normalises and delivers.
class SeedFlow final : public WsSessionFlow {
public:
    SeedFlow(SeedSessionInputs in, rt::RuntimeClock& clock)
        : WsSessionFlow(WsSessionIo(std::move(in.connection), std::move(in.audio), std::move(in.control),
                                    std::move(in.events), clock)),
          clock_(clock),
          session_id_(std::move(in.session_id)),
          mode_(std::move(in.mode)),
          normalizer_(mode_ == "s2s", in.source) {}

    // ---- uplink

    // Leaving ends the downlink first, so that it reports the client's end.
    bool uplink_ends_session_first() const override { return true; }
    asio::awaitable<Step> on_control(std::optional<ProviderControl> item) override;
    asio::awaitable<Step> on_audio(std::optional<PcmChunk> chunk) override;
    // The finish, unless the service ended the session itself.
    asio::awaitable<void> send_last_word() override {
        if (!service_ended_) (void)co_await send_finish();
    }

    // ---- downlink

    asio::awaitable<Step> on_session_end() override;
    asio::awaitable<Step> on_incoming(std::optional<net::WsIncoming> item) override;

private:
    [[nodiscard]] TranslateRequest request(Event event) const {
        TranslateRequest r;
        r.request_meta = RequestMeta{session_id_};
        r.event = static_cast<std::int32_t>(event);
        return r;
    }
    // go_on once sent; leave when the session's end cut the write short; failed when
    // the write failed.
    asio::awaitable<Step> send_request(const TranslateRequest& request);
    // Puts FinishSession on the writer once; waits at most kWsLastWordLimit for it to be
    // written, but not for the session's token: a stop that ends the session while the
    // uplink is behind must not cut off the finish. False when the write failed.
    asio::awaitable<bool> send_finish();
    asio::awaitable<Step> send_frame(std::vector<std::uint8_t> frame);
    // The pending bytes padded with zeros to a whole frame, sent; go_on when none were pending.
    asio::awaitable<Step> send_padded_rest();
    std::vector<ProviderEvent> events_for(std::optional<net::WsIncoming> item);

    rt::RuntimeClock& clock_;
    const std::string session_id_;
    const std::string mode_;
    std::vector<std::uint8_t> pending_;  // the uplink's: always less than one frame between items
    SeedNormalizer normalizer_;          // the downlink's
    bool finish_sent_ = false;           // the uplink's: FinishSession is on the writer
    bool service_ended_ = false;         // the downlink's: the service or the connection ended it
};

asio::awaitable<Step> SeedFlow::send_request(const TranslateRequest& request) {
    const auto bytes = encode_translate_request(request);
    auto send = io_.writer.send_binary(std::string(bytes.begin(), bytes.end()));
    auto sent = co_await rt::unless_cancelled(io_.token, std::move(send));
    if (!sent) co_return Step::leave;  // the session is ending
    if (!*sent) {
        log::warn(kTarget, "send failed", {{"provider", "seed"}, {"error", log::Display{sent->error().text()}}});
        co_return Step::failed;
    }
    co_return Step::go_on;
}

asio::awaitable<bool> SeedFlow::send_finish() {
    if (finish_sent_) co_return true;
    finish_sent_ = true;
    const auto bytes = encode_translate_request(request(Event::FinishSession));
    auto sent = co_await write_last_word(io_.writer, clock_, std::string(bytes.begin(), bytes.end()), true);
    if (!sent) {
        log::warn(kTarget, "send failed", {{"provider", "seed"}, {"error", log::Display{sent.error().text()}}});
        co_return false;
    }
    co_return true;
}

asio::awaitable<Step> SeedFlow::send_frame(std::vector<std::uint8_t> frame) {
    TranslateRequest r = request(Event::TaskRequest);
    r.source_audio = Audio{};
    r.source_audio->binary_data = std::move(frame);
    co_return co_await send_request(r);
}

asio::awaitable<Step> SeedFlow::send_padded_rest() {
    if (pending_.empty()) co_return Step::go_on;
    std::vector<std::uint8_t> frame = std::exchange(pending_, {});
    frame.resize(kFrameBytes, 0);
    co_return co_await send_frame(std::move(frame));
}

asio::awaitable<Step> SeedFlow::on_audio(std::optional<PcmChunk> chunk) {
    // Once the engine stops feeding audio the rest goes on without it.
    if (!chunk) co_return Step::go_on;
    pending_.insert(pending_.end(), chunk->begin(), chunk->end());
    if (pending_.size() < kFrameBytes) co_return Step::go_on;
    const std::size_t whole = pending_.size() / kFrameBytes * kFrameBytes;
    std::vector<std::uint8_t> frames(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    for (std::size_t at = 0; at < whole; at += kFrameBytes) {
        const auto first = frames.begin() + static_cast<std::ptrdiff_t>(at);
        std::vector<std::uint8_t> frame(first, first + static_cast<std::ptrdiff_t>(kFrameBytes));
        if (const Step sent = co_await send_frame(std::move(frame)); sent != Step::go_on) co_return sent;
    }
    co_return Step::go_on;
}

asio::awaitable<Step> SeedFlow::on_control(std::optional<ProviderControl> item) {
    if (item) {
        if (auto* update = std::get_if<ProviderControl::UpdateGlossary>(&item->value)) {
            BuiltCorpus built = build_corpus(update->terms);
            TranslateRequest r = request(Event::UpdateConfig);
            r.request_params = RequestParams{};
            r.request_params->mode = mode_;
            r.request_params->corpus = built.corpus ? std::move(*built.corpus) : Corpus{};
            if (built.dropped > 0) {
                (void)io_.events.try_send(ProviderEvent::Warning{fmt::format(
                    "seed: glossary truncated to {} entries ({} dropped)", kMaxCorpusEntries, built.dropped)});
            }
            co_return co_await send_request(r);
        }
        if (std::holds_alternative<ProviderControl::Flush>(item->value)) {
            // The partial frame, then silence that lets the service end the utterance now.
            if (const Step sent = co_await send_padded_rest(); sent != Step::go_on) co_return sent;
            for (std::size_t i = 0; i < kFlushSilenceFrames; ++i) {
                std::vector<std::uint8_t> silence(kFrameBytes, 0);
                const Step sent = co_await send_frame(std::move(silence));
                if (sent != Step::go_on) co_return sent;
            }
            co_return Step::go_on;
        }
    }
    // End, or the control queue closed: the partial frame, then ask the service to finish
    // and give it a moment to deliver its last results.
    if (const Step sent = co_await send_padded_rest(); sent != Step::go_on) co_return sent;
    if (!co_await send_finish()) co_return Step::leave;
    co_await await_session_end(io_.token, io_.events, clock_);
    co_return Step::leave;
}

std::vector<ProviderEvent> SeedFlow::events_for(std::optional<net::WsIncoming> item) {
    if (auto end = connection_end(item)) return normalizer_.finish(std::move(end->error), std::move(end->reason));
    const net::WsMessage& m = **item;
    if (m.kind == net::WsMessage::Kind::text) {
        log::warn(kTarget, "skipping unexpected text frame", {{"provider", "seed"}});
        return {};
    }
    if (m.kind != net::WsMessage::Kind::binary) return {};  // ping, pong
    const auto* data = reinterpret_cast<const std::uint8_t*>(m.data.data());
    auto response = decode_translate_response(std::span(data, m.data.size()));
    if (!response) {
        log::warn(kTarget, "skipping undecodable response",
                  {{"provider", "seed"}, {"error", log::Display{response.error()}}});
        return {};
    }
    return normalizer_.handle(*response);
}

asio::awaitable<Step> SeedFlow::on_session_end() {
    auto last = normalizer_.finish(std::nullopt, "closed by client");
    co_await flush_events(std::move(last), io_.events, clock_);
    co_return Step::leave;
}

asio::awaitable<Step> SeedFlow::on_incoming(std::optional<net::WsIncoming> item) {
    auto out = events_for(std::move(item));
    // Finished by what came from the service (its end, a fatal error, the connection's end).
    if (normalizer_.finished()) service_ended_ = true;
    const std::function<std::vector<ProviderEvent>()> client_end = [this] {
        return normalizer_.finish(std::nullopt, "closed by client");
    };
    const bool delivered = co_await deliver_or_flush(std::move(out), io_.events, io_.token, clock_, client_end);
    co_return delivered && !normalizer_.finished() ? Step::go_on : Step::leave;
}

}  // namespace

BuiltCorpus build_corpus(const std::vector<GlossaryPair>& pairs) {
    BuiltCorpus built;
    Corpus corpus;
    std::vector<std::string> sources;  // in the order they were taken
    for (const auto& pair : pairs) {
        const std::string source(unicode::trim(pair.source));
        if (source.empty() || corpus.glossary.contains(source)) continue;
        if (corpus.glossary.size() >= kMaxCorpusEntries) {
            ++built.dropped;
            continue;
        }
        std::string value = source;
        if (pair.target) {
            if (auto t = unicode::trim(*pair.target); !t.empty()) value = std::string(t);
        }
        corpus.glossary.emplace(source, std::move(value));
        sources.push_back(source);
    }
    if (corpus.glossary.empty()) return built;
    const std::size_t n = corpus.glossary.size();
    sources.resize(std::min(n, kMaxCorpusEntries - n));
    corpus.hot_words = std::move(sources);
    built.corpus = std::move(corpus);
    return built;
}

ProviderError classify_seed_error(std::int32_t code, std::string_view message) {
    ProviderError e{Kind::Protocol, fmt::format("seed status {}: {}", code, message)};
    const std::string lower = unicode::to_lower(message);
    if (code == 11100 || code == 11500 || code == 45000001) {
        e.kind = Kind::Unsupported;
    } else if (code == 11301 || code == 11302 || code == 11303 || code == 55000031) {
        e.kind = Kind::RateLimited;
    } else if (code == 45000081) {
        e.kind = Kind::SessionEnded;
    } else if (code == 11200 || contains_any(lower, {"unauthorized", "permission", "not granted", "invalid token",
                                                     "access key", "auth"})) {
        e.kind = Kind::Auth;
    } else if (contains_any(lower, {"quota", "limit", "too many", "concurren"})) {
        e.kind = Kind::RateLimited;
    } else if (code >= 55000000 && code < 55000000 + 100000) {
        e.kind = Kind::Network;
    }
    return e;
}

asio::awaitable<void> run_seed_session(SeedSessionInputs inputs, rt::RuntimeClock& clock) {
    auto flow = std::make_shared<SeedFlow>(std::move(inputs), clock);
    co_await run_ws_session(std::move(flow), "seed");
    log::info(kTarget, "session task finished", {{"provider", "seed"}});
}

}  // namespace qx::providers::seed
