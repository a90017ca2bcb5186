#include "qx/providers/qwen/qwen_aoq_session.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/providers/qwen/client_event.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::qwen {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;

namespace {

constexpr std::string_view kTarget = "qx_providers::qwen";
// One tick of audio at the upstream's rate.
constexpr std::size_t kTickSamples = kAoqRate / 1000 * kAoqTick.count();

// The pause after a commit: when it began and how much of it has been pushed.
struct AoqPause {
    rt::Instant start;
    std::size_t pushed = 0;  // samples
};

// The samples of silence due `now` in `pause`: the time since its start at 16 kHz, at
// most the whole commit silence.
std::size_t aoq_pause_due(const AoqPause& pause, rt::Instant now) {
    if (now <= pause.start) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - pause.start).count();
    const auto samples = static_cast<std::uint64_t>(us) * kAoqRate / 1'000'000;
    return static_cast<std::size_t>(std::min<std::uint64_t>(samples, kAoqCommitSilence));
}

class AoqSession {
public:
    AoqSession(AoqSessionInputs in, rt::RuntimeClock& clock)
        : clock_(clock),
          link_(std::move(in.link)),
          link_events_(std::move(in.link_events)),
          audio_(std::move(in.audio)),
          control_(std::move(in.control)),
          events_(std::move(in.events)),
          normalizer_(std::move(in.normalizer)) {
        samples_.reserve(1600);
        playback_.reserve(2400);
        silence_.reserve(kAoqMaxPausePush);
    }

    asio::awaitable<void> run();

private:
    void on_control(std::optional<ProviderControl> item);
    void on_audio(std::optional<PcmChunk> chunk);
    void on_link(std::optional<AoqEvent> event);
    void on_tick();
    // Pushes the pause's silence due `now`, at most `most` samples at once.
    void pace_pause(rt::Instant now, std::size_t most);
    void finish();
    void push(std::span<const std::int16_t> samples);
    void close(std::optional<ProviderError> error, std::string reason);

    rt::RuntimeClock& clock_;
    std::unique_ptr<AoqLink> link_;
    rt::MpscReceiver<AoqEvent> link_events_;
    rt::MpscReceiver<PcmChunk> audio_;
    rt::MpscReceiver<ProviderControl> control_;
    rt::MpscSender<ProviderEvent> events_;
    QwenNormalizer normalizer_;
    rt::CancellationToken token_;             // the task's own; nothing cancels it
    std::vector<ProviderEvent> pending_;      // delivered as a whole each turn
    std::vector<std::int16_t> samples_;       // one upstream chunk, reused
    std::vector<std::int16_t> playback_;      // one tick's remote speech, reused
    std::vector<std::int16_t> silence_;       // pause silence, reused
    std::optional<AoqPause> pause_;           // the commit silence being paced out
    std::optional<rt::Instant> finish_deadline_;
    bool audio_open_ = true;
    bool drop_logged_ = false;
};

asio::awaitable<void> AoqSession::run() {
    // Ticks on a fixed grid from the start: a late tick does not move the later ones, and
    // missed ones are not repeated (what they would have paced is worked out from the
    // clock at the next).
    rt::Interval ticker(clock_, kAoqTick, rt::MissedTick::skip);
    for (;;) {
        // Deliver what the last turn produced; end once the closing events are out.
        std::vector<ProviderEvent> due = std::exchange(pending_, {});
        auto delivered = co_await forward_events(std::move(due), events_, token_);
        if (delivered.outcome != ForwardOutcome::done) break;
        if (normalizer_.closed()) break;

        // Wait for the first ready source, in fixed order.
        if (finish_deadline_) {
            auto r = co_await rt::select(rt::biased, rt::on_recv(link_events_), rt::on_tick(ticker));
            if (r.index() == 0) {
                on_link(std::move(std::get<0>(r)));
            } else {
                on_tick();
            }
        } else if (audio_open_) {
            auto r = co_await rt::select(rt::biased, rt::on_recv(control_), rt::on_recv(audio_),
                                         rt::on_recv(link_events_), rt::on_tick(ticker));
            switch (r.index()) {
                case 0: on_control(std::move(std::get<0>(r))); break;
                case 1: on_audio(std::move(std::get<1>(r))); break;
                case 2: on_link(std::move(std::get<2>(r))); break;
                default:
                    on_tick();
                    break;
            }
        } else {
            auto r = co_await rt::select(rt::biased, rt::on_recv(control_), rt::on_recv(link_events_),
                                         rt::on_tick(ticker));
            switch (r.index()) {
                case 0: on_control(std::move(std::get<0>(r))); break;
                case 1: on_link(std::move(std::get<1>(r))); break;
                default:
                    on_tick();
                    break;
            }
        }
    }

    // The bridge stops its pacer and the SDK when the link goes.
    co_await release_aoq_link(std::move(link_));
    log::info(kTarget, "session task finished", {{"provider", "qwen"}, {"transport", "aoq"}});
}

void AoqSession::on_control(std::optional<ProviderControl> item) {
    if (!item || std::holds_alternative<ProviderControl::End>(item->value)) {
        finish();
        return;
    }
    if (std::holds_alternative<ProviderControl::UpdateGlossary>(item->value)) {
        // The service takes its corpus only with the session description.
        pending_.push_back(ProviderEvent::Warning{"qwen: glossary changes apply from the next session"});
        return;
    }
    // A commit: silence lets the service's turn detection end the utterance now. It is
    // paced out by the ticker at the rate of real audio; a commit during a pause starts
    // the pause over rather than adding to it.
    pause_ = AoqPause{clock_.now()};
}

void AoqSession::on_audio(std::optional<PcmChunk> chunk) {
    if (!chunk) {
        audio_open_ = false;  // the engine stopped feeding; the session goes on
        return;
    }
    if (chunk->size() < 2) return;
    samples_.clear();
    for (std::size_t i = 0; i + 1 < chunk->size(); i += 2) {
        samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>((*chunk)[i]) |
                                                     static_cast<std::uint16_t>((*chunk)[i + 1]) << 8));
    }
    if (pause_) {
        // Silence from the engine is what the pause is made of: it goes out as the pause's
        // own, paced on the clock, so that neither outruns real time.
        if (std::all_of(samples_.begin(), samples_.end(), [](std::int16_t s) { return s == 0; })) {
            pace_pause(clock_.now(), kAoqMaxPausePush);
            return;
        }
        // Speech ends the pause at once, after the silence due since the last tick (at
        // most one tick's: after a stall the engine's audio itself stands for the time).
        pace_pause(clock_.now(), kTickSamples);
        pause_.reset();
    }
    push(samples_);
}

void AoqSession::on_link(std::optional<AoqEvent> event) {
    if (!event) {
        close(ProviderError{Kind::Network, "qwen aoq link closed"}, "connection closed");
        return;
    }
    if (auto* data = std::get_if<AoqEvent::Data>(&event->value)) {
        if (auto server_event = read_aoq_data(data->bytes)) {
            for (auto& e : normalize_qwen_event(normalizer_, std::move(*server_event))) pending_.push_back(std::move(e));
        }
        return;
    }
    if (auto* warning = std::get_if<AoqEvent::Warning>(&event->value)) {
        log::debug(kTarget, "sdk warning",
                   {{"provider", "qwen"}, {"transport", "aoq"}, {"code", warning->code}, {"message", warning->message}});
        return;
    }
    close(aoq_event_error(*event, true), "connection lost");
}

void AoqSession::on_tick() {
    pace_pause(clock_.now(), kAoqMaxPausePush);
    // Remote speech since the last tick, as one event.
    playback_.clear();
    link_->take_playback(playback_);
    if (!playback_.empty()) {
        std::vector<std::uint8_t> pcm;
        pcm.reserve(playback_.size() * 2);
        for (std::int16_t s : playback_) {
            const auto u = static_cast<std::uint16_t>(s);
            pcm.push_back(static_cast<std::uint8_t>(u & 0xff));
            pcm.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        pending_.push_back(ProviderEvent::Audio{std::nullopt, std::move(pcm)});
    }
    if (finish_deadline_ && clock_.now() >= *finish_deadline_) close(std::nullopt, "closed by client");
}

void AoqSession::pace_pause(rt::Instant now, std::size_t most) {
    if (!pause_) return;
    const std::size_t due = aoq_pause_due(*pause_, now);
    if (due > pause_->pushed) {
        // What could not be pushed in time the bridge's pacer has already filled with
        // silence of its own, so one push of at most `most` catches up.
        silence_.assign(std::min(due - pause_->pushed, most), std::int16_t{0});
        push(silence_);
        pause_->pushed = due;
    }
    if (due >= kAoqCommitSilence) pause_.reset();
}

void AoqSession::finish() {
    auto text = encode_client_event(ClientEvent{ClientEvent::SessionFinish{}});
    std::expected<void, ProviderError> sent = std::unexpected(ProviderError{Kind::Protocol, "encode session.finish"});
    if (text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
        sent = link_->send_data(std::span<const std::uint8_t>(bytes, text->size()));
    }
    if (!sent) {
        close(std::nullopt, "closed by client");
        return;
    }
    finish_deadline_ = clock_.now() + kAoqFinishLimit;
}

void AoqSession::push(std::span<const std::int16_t> samples) {
    auto pushed = link_->push_pcm(samples);
    if (pushed || drop_logged_) return;
    drop_logged_ = true;
    log::warn(kTarget, "audio dropped",
              {{"provider", "qwen"}, {"transport", "aoq"}, {"error", log::Display{pushed.error().display()}}});
}

void AoqSession::close(std::optional<ProviderError> error, std::string reason) {
    for (auto& e : normalizer_.finish(std::move(error), std::move(reason))) pending_.push_back(std::move(e));
}

}  // namespace

std::optional<ProviderError> aoq_event_error(const AoqEvent& event, bool any_error) {
    if (auto* d = std::get_if<AoqEvent::Disconnected>(&event.value)) {
        return ProviderError{Kind::Network, fmt::format("qwen aoq disconnected: {}", d->text)};
    }
    const auto* e = std::get_if<AoqEvent::Error>(&event.value);
    if (e == nullptr) return std::nullopt;
    if (e->code == 121) {
        return ProviderError{Kind::Unsupported, fmt::format("qwen aoq needs microphone access: {}", e->message)};
    }
    if (e->code >= 120 && e->code <= 127) {
        return ProviderError{Kind::Unsupported, fmt::format("qwen aoq audio device error {}: {}", e->code, e->message)};
    }
    if (!any_error) return std::nullopt;
    return ProviderError{Kind::Network, fmt::format("qwen aoq: {}", event.debug())};
}

std::optional<ServerEvent> read_aoq_data(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!unicode::is_well_formed(text)) return std::nullopt;
    auto event = parse_server_event(text);
    if (!event) {
        log::warn(kTarget, "skipping server event",
                  {{"provider", "qwen"}, {"transport", "aoq"}, {"error", log::Display{event.error().display()}}});
        return std::nullopt;
    }
    return std::move(*event);
}

asio::awaitable<void> release_aoq_link(std::unique_ptr<AoqLink> link) {
    if (!link) co_return;
    auto drop = [l = std::move(link)]() mutable { l.reset(); };
    auto on_pool = rt::spawn_blocking(std::move(drop));
    auto dropped = co_await std::move(on_pool);
    (void)dropped;
}

asio::awaitable<void> run_aoq_session(AoqSessionInputs inputs, rt::RuntimeClock& clock) {
    AoqSession session(std::move(inputs), clock);
    co_await session.run();
}

}  // namespace qx::providers::qwen
