#pragma once

// Test rig for the stream task and the provider session run: a StreamContext on a
// virtual clock with the test's ends of every ring and queue, fake provider sessions
// whose far ends (audio and control receivers, event sender) the test holds, and a
// scripted provider whose connects answer as the test says.

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/engine/piece_store.hpp"
#include "qx/engine/stream_context.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/qwen/managed_reuse.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::engine::test {

namespace asio = boost::asio;
using providers::GlossaryPair;
using providers::PcmChunk;
using providers::ProviderControl;
using providers::ProviderEvent;

// The provider's side of one provider session.
struct FarEnds {
    rt::MpscReceiver<PcmChunk> audio;
    rt::MpscSender<ProviderEvent> events;
    rt::MpscReceiver<ProviderControl> control;

    // Every control item queued so far.
    std::vector<ProviderControl> controls() {
        std::vector<ProviderControl> out;
        for (auto r = control.try_recv(); r; r = control.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // Every audio chunk queued so far.
    std::vector<PcmChunk> chunks() {
        std::vector<PcmChunk> out;
        for (auto r = audio.try_recv(); r; r = audio.try_recv()) out.push_back(std::move(*r));
        return out;
    }
};

// A provider session and the far ends of its three queues.
inline std::pair<providers::ProviderSession, std::shared_ptr<FarEnds>> fake_session() {
    auto [audio_tx, audio_rx] = providers::audio_queue();
    auto [events_tx, events_rx] = providers::event_queue();
    auto [control_tx, control_rx] = providers::control_queue();
    auto far = std::make_shared<FarEnds>(
        FarEnds{std::move(audio_rx), std::move(events_tx), std::move(control_rx)});
    return {providers::ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)},
            std::move(far)};
}

// A provider whose connects answer from a script, one step per connect: an error, a
// session (whose far ends the test can take), or no answer at all (until cancelled).
class ScriptedProvider final : public providers::Provider {
public:
    struct Hang {};
    using Step = std::variant<providers::ProviderError, std::monostate, Hang>;  // monostate: open a session

    ScriptedProvider(ProviderKind kind, providers::ProviderCapabilities caps) : kind_(kind), caps_(caps) {}

    void push(Step step) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(step));
    }
    // The far ends of the sessions opened so far, in order.
    std::vector<std::shared_ptr<FarEnds>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<providers::ProviderSessionConfig> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    std::size_t connects() const {
        std::lock_guard lock(mutex_);
        return configs_.size();
    }

    // Whether its credentials count as issued by the account.
    void set_managed(bool managed) { managed_ = managed; }
    // Each connect first takes the account's credentials from `source` as the Qwen
    // provider does (reused within the minute unless the stream asks for fresh ones).
    void fetch_credentials_from(std::shared_ptr<qx::testing::FakeManagedCredentials> source, rt::RuntimeClock& clock) {
        managed_ = true;
        source_ = std::move(source);
        clock_ = &clock;
    }

    std::string debug() const override { return "ScriptedProvider"; }
    ProviderKind kind() const override { return kind_; }
    bool managed_credentials() const override { return managed_; }
    providers::ProviderCapabilities capabilities() const override { return caps_; }
    bool supports_languages(Language, Language) const override { return true; }

    asio::awaitable<std::expected<providers::ProviderSession, providers::ProviderError>> connect(
        providers::ProviderSessionConfig config) const override {
        Step step = std::monostate{};  // an empty script opens sessions
        // What the credentials' fetch needs, taken before the config is kept.
        const auto channel = config.channel;
        const bool fresh = config.fresh_credentials;
        {
            std::lock_guard lock(mutex_);
            configs_.push_back(std::move(config));
            if (!script_.empty()) {
                step = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (source_) {
            auto creds = co_await reuse_->ws(*source_, channel, *clock_, fresh);
            if (!creds) co_return std::unexpected(creds.error());
        }
        if (auto* e = std::get_if<providers::ProviderError>(&step)) co_return std::unexpected(*e);
        if (std::holds_alternative<Hang>(step)) {
            // Never answers; ends only by cancellation (the reply's sender is kept).
            auto [tx, rx] = rt::Oneshot<int>::channel();
            (void)co_await rx.recv();
            co_return std::unexpected(providers::ProviderError{});
        }
        auto [session, far] = fake_session();
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(far));
        co_return std::move(session);
    }

private:
    ProviderKind kind_;
    providers::ProviderCapabilities caps_;
    bool managed_ = false;
    std::shared_ptr<qx::testing::FakeManagedCredentials> source_;
    rt::RuntimeClock* clock_ = nullptr;
    std::shared_ptr<providers::qwen::ManagedReuse> reuse_ = std::make_shared<providers::qwen::ManagedReuse>();
    mutable std::mutex mutex_;
    mutable std::deque<Step> script_;                            // guarded by mutex_
    mutable std::vector<std::shared_ptr<FarEnds>> sessions_;     // guarded by mutex_
    mutable std::vector<providers::ProviderSessionConfig> configs_;  // guarded by mutex_
};

// Capabilities with the rates the rig's tests use.
inline providers::ProviderCapabilities test_caps() {
    providers::ProviderCapabilities caps;
    caps.input_sample_rate = 16000;
    caps.output_sample_rate = 24000;
    caps.translated_speech = true;
    return caps;
}

// `n` samples of a 440 Hz sine whose RMS level is `db` dBFS.
inline std::vector<float> tone(std::size_t n, float db) {
    const double amplitude = std::pow(10.0, db / 20.0) * std::numbers::sqrt2;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }
    return out;
}

struct StreamRig {
    explicit StreamRig(Channel channel = Channel::Them, std::uint64_t output_frames = 1440000)
        : StreamRig(channel, audio::make_audio_ring(96000), audio::make_audio_ring(output_frames),
                    rt::Mpsc<ProviderStatus>::unbounded(),
                    rt::Watch<std::vector<GlossaryPair>>::channel({}),
                    rt::Watch<StreamMode>::channel(StreamMode{true, true, false})) {}

    asio::io_context ioc;
    rt::VirtualClock clock;
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    std::shared_ptr<StreamMeter> meter = std::make_shared<StreamMeter>();
    std::shared_ptr<SharedPieceStore> pieces = std::make_shared<SharedPieceStore>(clock, std::vector<GlossaryTerm>{});
    audio::RingProducer capture_in;   // the test plays "captured" audio here
    audio::RingConsumer output_out;   // translated speech the run queued
    rt::MpscReceiver<ProviderStatus> status_rx;
    rt::WatchSender<std::vector<GlossaryPair>> glossary_tx;
    rt::WatchSender<StreamMode> mode_tx;
    rt::CancellationToken cancel;
    StreamContext ctx;

    // Statuses reported so far.
    std::vector<ProviderStatus> statuses() {
        std::vector<ProviderStatus> out;
        for (auto r = status_rx.try_recv(); r; r = status_rx.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    void advance(std::chrono::nanoseconds d) { clock.advance(ioc, d); }
    void settle() { rt::run_until_idle(ioc); }
    // Pushes `samples` into the capture ring.
    void play(const std::vector<float>& samples) { capture_in.push(samples); }

private:
    using RingPair = std::pair<audio::RingProducer, audio::RingConsumer>;
    StreamRig(Channel channel, RingPair capture, RingPair output,
              std::pair<rt::MpscSender<ProviderStatus>, rt::MpscReceiver<ProviderStatus>> status,
              std::pair<rt::WatchSender<std::vector<GlossaryPair>>, rt::WatchReceiver<std::vector<GlossaryPair>>> glossary,
              std::pair<rt::WatchSender<StreamMode>, rt::WatchReceiver<StreamMode>> mode)
        : capture_in(std::move(capture.first)),
          output_out(std::move(output.second)),
          status_rx(std::move(status.second)),
          glossary_tx(std::move(glossary.first)),
          mode_tx(std::move(mode.first)),
          ctx{.speaker = std::nullopt,
              .providers = {},
              .context_text = std::nullopt,
              .channel = channel,
              .target = Language::Zh,
              .source = Language::En,
              .capture = std::move(capture.second),
              .output = std::move(output.first),
              .meter = meter,
              .pieces = pieces,
              .sink = sink,
              .status = std::move(status.first),
              .glossary = std::move(glossary.second),
              .mode = std::move(mode.second),
              .cancel = cancel,
              .polish = std::nullopt,
              .clock = &clock} {
        meter->send_audio = true;
        meter->play_output = true;
        meter->output_ready = true;
    }
};

}  // namespace qx::engine::test
