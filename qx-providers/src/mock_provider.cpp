#include "qx/providers/mock_provider.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qx/flow_probe.hpp"
#include "qx/rt/selector.hpp"
#include "qx/unicode.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::providers {
namespace asio = boost::asio;

namespace {

constexpr std::array<MockLine, 3> kThemScript = {{
    {"Ines Vallo", "Let's lock the delivery schedule before we talk about price.",
     "先把交付时间表定下来，再谈价格。"},
    {"Maren Oduya", "We'd like to start the pilot at the Shenzhen plant in March.",
     "我们希望 3 月先在深圳工厂启动试点。"},
    {"Teo Brandt", "If you commit to ten thousand units, we can hold the unit price at nineteen fifty.",
     "如果你们承诺一万件，我们可以把单价维持在 19.50 美元。"},
}};

constexpr std::array<MockLine, 3> kMeScript = {{
    {"me", "同意。我们这边需要 3 月底前拿到首批样品。", "Agreed. We need the first samples by the end of March."},
    {"me", "可以，但第一批的交期要提前两周。", "Sure, but the first batch needs to ship two weeks earlier."},
    {"me", "我们内部确认一下，周五前回复你们。", "Let us confirm internally and get back to you by Friday."},
}};

constexpr std::uint32_t kToneRate = 24000;
constexpr std::size_t kToneSamples = 19200;  // 0.8 s

std::vector<std::uint8_t> make_tone() {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(kToneSamples * 2);
    constexpr double duration = static_cast<double>(kToneSamples) / kToneRate;
    for (std::size_t j = 0; j < kToneSamples; ++j) {
        const double t = static_cast<double>(j) / kToneRate;
        const double envelope = std::sin(std::numbers::pi * t / duration);
        const double wave = std::sin(2 * std::numbers::pi * 330 * t) + std::sin(2 * std::numbers::pi * 495 * t);
        const double value = std::clamp(envelope * wave * 0.08 * 32767.0, -32768.0, 32767.0);
        const auto sample = static_cast<std::int16_t>(value);  // truncated toward zero
        const auto bits = static_cast<std::uint16_t>(sample);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

// The first ⌈0.8 × step/3 × n⌉ characters of a text of n characters (single precision,
// at most the whole text).
std::string partial_text(std::string_view text, int step) {
    const std::size_t n = unicode::count_scalars(text);
    const float fraction = 0.8F * static_cast<float>(step) / 3.0F;
    const auto wanted = static_cast<std::size_t>(std::ceil(fraction * static_cast<float>(n)));
    const std::size_t keep = std::min(wanted, n);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < keep && pos < text.size(); ++i) (void)unicode::next_scalar(text, pos);
    return std::string(text.substr(0, pos));
}

// One utterance in progress.
struct Utterance {
    std::string item_id;        // "mock-{counter}"
    const MockLine* line;       // its script line
    std::uint64_t start = 0;    // the sample count at which it started
    int step = 0;               // 0..4; 4 is over
};

// The script's state in one mock session: it turns sample counts and flushes into
// the events to send. Owned by the session task.
class MockScript {
public:
    MockScript(const ProviderSessionConfig& config, std::uint64_t utterance_samples)
        : lines_(mock_script(config.channel)),
          source_(config.source),
          speech_(config.speech_wanted),
          utterance_samples_(utterance_samples),
          next_start_(utterance_samples) {}

    // Counts the samples of one chunk, starts an utterance at its mark and appends the
    // events of the steps the audio has now reached.
    void on_audio(std::uint64_t samples, std::vector<ProviderEvent>& out) {
        total_ += samples;
        if (total_ >= next_start_) {
            // A new utterance replaces one that may still be running.
            ++counter_;
            current_ = Utterance{fmt::format("mock-{}", counter_), &lines_[(counter_ - 1) % lines_.size()], total_, 0};
            next_start_ = total_ + utterance_samples_;
        }
        while (current_ && current_->step < 4 &&
               total_ >= current_->start + static_cast<std::uint64_t>(current_->step + 1) * MockProvider::kStepSamples) {
            next_step(out);
        }
        if (current_ && current_->step >= 4) current_.reset();
    }

    // Appends every remaining step of the current utterance (push-to-talk released).
    void flush(std::vector<ProviderEvent>& out) {
        while (current_ && current_->step < 4) next_step(out);
        current_.reset();
    }

private:
    // Raises the current utterance's step by one and appends that step's events.
    void next_step(std::vector<ProviderEvent>& out) {
        Utterance& u = *current_;
        const int step = ++u.step;
        const std::optional<std::string> speaker(u.line->speaker);
        if (step <= 3) {
            const bool stable = step == 3;
            std::string source = stable ? std::string(u.line->source) : partial_text(u.line->source, step);
            std::string target = stable ? std::string(u.line->target) : partial_text(u.line->target, step);
            out.emplace_back(ProviderEvent::SourceText{u.item_id, std::move(source), speaker, source_, stable});
            out.emplace_back(ProviderEvent::TargetText{u.item_id, std::move(target), speaker, stable});
            return;
        }
        out.emplace_back(ProviderEvent::Final{u.item_id});
        if (speech_) out.emplace_back(ProviderEvent::Audio{u.item_id, mock_tone()});
    }

    std::span<const MockLine, 3> lines_;  // the channel's script
    Language source_;                     // put into SourceText events
    bool speech_;                         // send the tone after Final
    std::uint64_t utterance_samples_;     // samples between two utterance starts
    std::uint64_t total_ = 0;             // input samples received so far
    std::uint64_t next_start_;            // sample count at which the next utterance starts
    std::uint64_t counter_ = 0;           // utterances started
    std::optional<Utterance> current_;    // the utterance in progress
};

// Puts the events on the queue in order, waiting for room. False when the queue is gone.
asio::awaitable<bool> send_all(rt::MpscSender<ProviderEvent>& events, std::vector<ProviderEvent>& batch,
                               Channel channel) {
    for (auto& event : batch) {
        if (std::holds_alternative<ProviderEvent::Audio>(event.value)) {
            if (FlowProbe* probe = flow_probe()) probe->speech_sent(static_cast<std::uint8_t>(channel), flow_now_ns());
        }
        auto sent = co_await events.send(std::move(event));
        if (!sent) co_return false;
    }
    batch.clear();
    co_return true;
}

// One mock session: takes audio and control items until the session ends, then sends
// Closed "closed" (unless the event queue is gone).
asio::awaitable<void> run_mock_session(rt::MpscReceiver<PcmChunk> audio, rt::MpscReceiver<ProviderControl> control,
                                       rt::MpscSender<ProviderEvent> events, MockScript script, Channel channel) {
    std::vector<ProviderEvent> batch;
    // Neither queue may starve the other: the selector rotates which it looks at first.
    // Its waits stay armed between chunks, so a chunk costs one wake-up. A chunk that
    // brings no step is counted where its arrival is handled, without resuming the loop;
    // one that brings events goes on to the loop, which sends them.
    rt::Selector next(rt::fair, rt::on_recv(audio), rt::on_recv(control));
    bool counted = false;  // the chunk the loop gets was counted at its arrival
    next.handle_at_wake<0>([&](std::optional<PcmChunk>& chunk) {
        if (!chunk) return false;  // the stream dropped its audio end
        script.on_audio(chunk->size() / 2, batch);
        counted = !batch.empty();
        return !counted;
    });
    for (;;) {
        auto ready = co_await next();
        if (ready.index() == 0) {
            auto& chunk = std::get<0>(ready);
            if (!chunk) break;  // the stream dropped its audio end
            if (!std::exchange(counted, false)) script.on_audio(chunk->size() / 2, batch);
        } else {
            auto& item = std::get<1>(ready);
            if (!item || std::holds_alternative<ProviderControl::End>(item->value)) break;
            if (std::holds_alternative<ProviderControl::Flush>(item->value)) script.flush(batch);
            // UpdateGlossary: the script has no glossary.
        }
        if (batch.empty()) continue;  // most chunks bring no step
        const bool delivered = co_await send_all(events, batch, channel);
        if (!delivered) co_return;
    }
    // Named before the wait: g++ 12 destroys a temporary that is converted into a
    // coroutine's by-value parameter inside a co_await expression wrongly (heap corruption).
    ProviderEvent closed = ProviderEvent::Closed{"closed"};
    (void)co_await events.send(std::move(closed));
}

}  // namespace

std::span<const MockLine, 3> mock_script(Channel channel) noexcept {
    return channel == Channel::Me ? std::span<const MockLine, 3>(kMeScript) : std::span<const MockLine, 3>(kThemScript);
}

const std::vector<std::uint8_t>& mock_tone() {
    static const std::vector<std::uint8_t> tone = make_tone();
    return tone;
}

std::string MockProvider::debug() const {
    const double seconds = static_cast<double>(utterance_every_.count()) / 1000.0;
    return fmt::format("MockProvider {{ utterance_every: {}s }}", seconds);
}

ProviderCapabilities MockProvider::capabilities() const {
    return ProviderCapabilities{
        .session_lifetime = std::nullopt,
        .input_sample_rate = kInputRate,
        .output_sample_rate = 24000,
        .translated_speech = true,
        .continuous_audio = false,
        .glossary_limit = 1000,
        .further_features = {true, true, true},
    };
}

asio::awaitable<std::expected<ProviderSession, ProviderError>> MockProvider::connect(
    ProviderSessionConfig config) const {
    auto executor = co_await asio::this_coro::executor;
    auto [audio_tx, audio_rx] = audio_queue();
    auto [event_tx, event_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    // A new queue has room: Opened is always the first event.
    (void)event_tx.try_send(ProviderEvent::Opened{"mock"});
    const auto utterance_samples =
        static_cast<std::uint64_t>(utterance_every_.count()) * kInputRate / 1000;
    qx::rt::spawn_detached(executor,
                           run_mock_session(std::move(audio_rx), std::move(control_rx), std::move(event_tx),
                                            MockScript(config, utterance_samples), config.channel));
    co_return ProviderSession{std::move(audio_tx), std::move(event_rx), std::move(control_tx)};
}

}  // namespace qx::providers
