#include "qx/providers/mock_provider.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/unicode.hpp"

namespace qx::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ev = ProviderEvent;

constexpr std::uint64_t kFirstUtterance = 64000;  // 4 s at 16000 Hz
constexpr std::uint64_t kStep = 4800;             // 0.3 s

// The first `n` characters of a text.
std::string prefix_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) (void)unicode::next_scalar(text, pos);
    return std::string(text.substr(0, pos));
}

// ⌈0.8 × step/3 × n⌉ characters of a text of n characters.
std::size_t partial_count(std::string_view text, int step) {
    const auto n = unicode::count_scalars(text);
    return static_cast<std::size_t>(std::ceil(0.8F * static_cast<float>(step) / 3.0F * static_cast<float>(n)));
}

// One connected mock session on an io_context that runs only when the test says so.
class MockSessionTest : public ::testing::Test {
protected:
    void open(Channel channel = Channel::Them, bool speech = true, Language source = Language::En) {
        ProviderSessionConfig config;
        config.channel = channel;
        config.speech_wanted = speech;
        config.source = source;
        config.target = channel == Channel::Them ? Language::Zh : Language::En;
        config.glossary = {GlossaryPair{"pilot", std::string("试点")}};  // ignored by the mock
        std::optional<std::expected<ProviderSession, ProviderError>> result;
        asio::co_spawn(
            asio::make_strand(ioc_),  // the session runs on the caller's strand, as in a task set
            [](std::shared_ptr<MockProvider> p, ProviderSessionConfig c,
               std::optional<std::expected<ProviderSession, ProviderError>>& out) -> asio::awaitable<void> {
                out = co_await p->connect(std::move(c));
            }(provider_, std::move(config), result),
            asio::detached);
        rt::run_until_idle(ioc_);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        session_.emplace(std::move(**result));
    }

    // Sends `samples` of silence in 20 ms chunks (odd counts in one last chunk), letting
    // the session task run after each.
    void feed(std::uint64_t samples) {
        while (samples > 0) {
            const auto n = std::min<std::uint64_t>(samples, 320);
            ASSERT_TRUE(session_->audio.try_send(PcmChunk(n * 2, 0)));
            rt::run_until_idle(ioc_);
            samples -= n;
        }
    }

    void control(ProviderControl item) {
        ASSERT_TRUE(session_->control.try_send(std::move(item)));
        rt::run_until_idle(ioc_);
    }

    // The events queued so far.
    std::vector<Ev> drain() {
        rt::run_until_idle(ioc_);
        std::vector<Ev> out;
        while (auto ev = session_->events.try_recv()) out.push_back(std::move(*ev));
        return out;
    }

    bool events_closed() { return session_->events.try_recv().error() == rt::TryRecvError::closed; }

    asio::io_context ioc_;
    std::shared_ptr<MockProvider> provider_ = std::make_shared<MockProvider>();
    std::optional<ProviderSession> session_;
};

TEST_F(MockSessionTest, LessThanFourSecondsOfAudioOnlyOpens) {
    open();
    feed(kFirstUtterance - 1);
    EXPECT_EQ(drain(), (std::vector<Ev>{Ev::Opened{"mock"}}));

    // The stream drops its audio end: the session closes.
    session_->audio.reset();
    EXPECT_EQ(drain(), (std::vector<Ev>{Ev::Closed{"closed"}}));
    EXPECT_TRUE(events_closed());
}

TEST_F(MockSessionTest, FirstUtteranceFollowsTheSampleCount) {
    open(Channel::Them, true, Language::En);
    const auto& line = mock_script(Channel::Them)[0];
    const std::optional<std::string> speaker(line.speaker);
    ASSERT_EQ(drain(), (std::vector<Ev>{Ev::Opened{"mock"}}));

    // The utterance starts at 64000 samples; nothing is said before its first step.
    feed(kFirstUtterance + kStep - 1);
    EXPECT_TRUE(drain().empty());

    feed(1);  // step 1: 16 of the first line's 60 characters
    ASSERT_EQ(unicode::count_scalars(line.source), 60U);
    ASSERT_EQ(partial_count(line.source, 1), 16U);
    EXPECT_EQ(drain(), (std::vector<Ev>{
                           Ev::SourceText{"mock-1", prefix_chars(line.source, 16), speaker, Language::En, false},
                           Ev::TargetText{"mock-1", prefix_chars(line.target, partial_count(line.target, 1)), speaker,
                                          false},
                       }));

    feed(kStep);  // step 2
    EXPECT_EQ(drain(),
              (std::vector<Ev>{
                  Ev::SourceText{"mock-1", prefix_chars(line.source, partial_count(line.source, 2)), speaker,
                                 Language::En, false},
                  Ev::TargetText{"mock-1", prefix_chars(line.target, partial_count(line.target, 2)), speaker, false},
              }));

    feed(kStep);  // step 3: the whole texts, stable
    EXPECT_EQ(drain(), (std::vector<Ev>{
                           Ev::SourceText{"mock-1", std::string(line.source), speaker, Language::En, true},
                           Ev::TargetText{"mock-1", std::string(line.target), speaker, true},
                       }));

    feed(kStep);  // step 4: Final and the tone
    EXPECT_EQ(drain(), (std::vector<Ev>{Ev::Final{"mock-1"}, Ev::Audio{"mock-1", mock_tone()}}));

    // Nothing more until the next utterance, 4 s of audio after the first began.
    feed(kFirstUtterance - 4 * kStep - 1);
    EXPECT_TRUE(drain().empty());
    feed(1);  // mock-2 starts at 128000 samples
    EXPECT_TRUE(drain().empty());
    feed(kStep);
    const auto next = drain();
    ASSERT_EQ(next.size(), 2U);
    const auto& source = std::get<Ev::SourceText>(next[0].value);
    EXPECT_EQ(source.item_id, "mock-2");
    EXPECT_EQ(source.speaker, std::optional<std::string>(mock_script(Channel::Them)[1].speaker));
}

// An utterance starts at the sample count of the chunk that reached its mark, so its
// steps count from there, and one chunk may cover several steps.
TEST_F(MockSessionTest, StepsCountFromTheChunkThatStartedTheUtterance) {
    open();
    drain();
    ASSERT_TRUE(session_->audio.try_send(PcmChunk((kFirstUtterance + 3 * kStep) * 2, 0)));
    EXPECT_TRUE(drain().empty());  // started at 78400 samples, step 1 is due at 83200
    ASSERT_TRUE(session_->audio.try_send(PcmChunk(3 * kStep * 2, 0)));
    const auto events = drain();
    // Steps 1 to 3, two texts each, from the one chunk.
    ASSERT_EQ(events.size(), 6U);
    EXPECT_FALSE(std::get<Ev::SourceText>(events[0].value).stable);
    EXPECT_TRUE(std::get<Ev::SourceText>(events[4].value).stable);
    EXPECT_TRUE(std::get<Ev::TargetText>(events[5].value).stable);
}

TEST_F(MockSessionTest, PartialTextsCountCharactersNotBytes) {
    open(Channel::Me, false, Language::Auto);
    const auto& line = mock_script(Channel::Me)[0];
    drain();
    feed(kFirstUtterance + kStep);
    const auto events = drain();
    ASSERT_EQ(events.size(), 2U);
    const auto& source = std::get<Ev::SourceText>(events[0].value);
    EXPECT_EQ(source.speaker, std::optional<std::string>("me"));
    EXPECT_EQ(source.language, Language::Auto);
    EXPECT_TRUE(unicode::is_well_formed(source.text));
    EXPECT_EQ(unicode::count_scalars(source.text), partial_count(line.source, 1));
    EXPECT_EQ(std::get<Ev::TargetText>(events[1].value).text,
              prefix_chars(line.target, partial_count(line.target, 1)));
}

TEST_F(MockSessionTest, FlushFinishesTheUtteranceAtOnce) {
    open();
    drain();
    feed(kFirstUtterance);  // the utterance has just started (step 0)
    EXPECT_TRUE(drain().empty());
    control(ProviderControl::Flush{});
    const auto events = drain();
    ASSERT_EQ(events.size(), 8U);  // 3 steps x 2 texts, Final, Audio
    EXPECT_FALSE(std::get<Ev::SourceText>(events[0].value).stable);
    EXPECT_FALSE(std::get<Ev::SourceText>(events[2].value).stable);
    EXPECT_TRUE(std::get<Ev::SourceText>(events[4].value).stable);
    EXPECT_EQ(events[6], Ev(Ev::Final{"mock-1"}));
    EXPECT_TRUE(events[7].is<Ev::Audio>());

    // The flushed utterance is over: more audio before the next mark says nothing.
    feed(4 * kStep);
    EXPECT_TRUE(drain().empty());
    // A flush without an utterance in progress does nothing.
    control(ProviderControl::Flush{});
    EXPECT_TRUE(drain().empty());
}

TEST_F(MockSessionTest, NoAudioWithoutTheSpeechFlag) {
    open(Channel::Them, false);
    drain();
    feed(2 * kFirstUtterance + 4 * kStep);
    control(ProviderControl::Flush{});
    const auto events = drain();
    ASSERT_FALSE(events.empty());
    int finals = 0;
    for (const auto& ev : events) {
        EXPECT_FALSE(ev.is<Ev::Audio>());
        finals += ev.is<Ev::Final>() ? 1 : 0;
    }
    EXPECT_EQ(finals, 2);
}

TEST_F(MockSessionTest, ScriptRepeatsAfterThreeLines) {
    open();
    drain();
    // Four utterances, each run to its end: texts 8 per utterance with Final and Audio.
    feed(4 * kFirstUtterance + 4 * kStep);
    std::vector<std::string> finals;
    std::vector<std::string> stable_sources;
    std::size_t audio = 0;
    for (const auto& ev : drain()) {
        if (const auto* f = std::get_if<Ev::Final>(&ev.value)) finals.push_back(f->item_id);
        if (const auto* s = std::get_if<Ev::SourceText>(&ev.value); s && s->stable) stable_sources.push_back(s->text);
        audio += ev.is<Ev::Audio>() ? 1 : 0;
    }
    EXPECT_EQ(finals, (std::vector<std::string>{"mock-1", "mock-2", "mock-3", "mock-4"}));
    EXPECT_EQ(audio, 4U);
    const auto script = mock_script(Channel::Them);
    ASSERT_EQ(stable_sources.size(), 4U);
    EXPECT_EQ(stable_sources[0], script[0].source);
    EXPECT_EQ(stable_sources[2], script[2].source);
    EXPECT_EQ(stable_sources[3], script[0].source);  // mock-4 speaks line 1 again
}

TEST_F(MockSessionTest, EndClosesInTheMiddleOfAnUtterance) {
    open();
    drain();
    feed(kFirstUtterance + kStep);
    EXPECT_EQ(drain().size(), 2U);
    control(ProviderControl::UpdateGlossary{{GlossaryPair{"price", std::nullopt}}});  // ignored
    control(ProviderControl::End{});
    EXPECT_EQ(drain(), (std::vector<Ev>{Ev::Closed{"closed"}}));
    EXPECT_TRUE(events_closed());
    // The session task is gone: the audio queue is closed for the stream.
    EXPECT_TRUE(session_->audio.is_closed());
}

TEST_F(MockSessionTest, ClosedControlQueueEndsTheSession) {
    open();
    drain();
    session_->control.reset();
    EXPECT_EQ(drain(), (std::vector<Ev>{Ev::Closed{"closed"}}));
}

TEST_F(MockSessionTest, StopsWhenTheStreamDropsTheEventQueue) {
    open();
    session_->events = rt::MpscReceiver<ProviderEvent>{};  // the stream's end is gone
    feed(kFirstUtterance + kStep);                          // the first send fails: the task ends
    EXPECT_TRUE(session_->audio.is_closed());
    EXPECT_TRUE(session_->control.is_closed());
}

TEST_F(MockSessionTest, SessionsOfOneProviderAreIndependent) {
    open();
    auto first = std::move(*session_);
    open(Channel::Me);
    ASSERT_TRUE(first.audio.try_send(PcmChunk(kFirstUtterance * 2, 0)));
    ASSERT_TRUE(first.audio.try_send(PcmChunk(kStep * 2, 0)));
    rt::run_until_idle(ioc_);
    EXPECT_EQ(drain().size(), 1U);  // the second session only opened
    EXPECT_EQ(first.events.size(), 3U);  // Opened and step 1 of the first
}

// Audio arrives in 20 ms chunks paced by the (virtual) clock, as a stream sends it: the
// first partial comes 4.3 s after the audio began.
TEST(MockProviderPacingTest, FirstPartialAfterFourPointThreeSecondsOfAudio) {
    asio::io_context ioc;
    rt::VirtualClock clock;
    auto provider = std::make_shared<MockProvider>();
    std::optional<ProviderSession> session;
    asio::co_spawn(
        asio::make_strand(ioc),  // the session runs on the caller's strand, as in a task set
        [](std::shared_ptr<MockProvider> p, rt::RuntimeClock& clk,
           std::optional<ProviderSession>& out) -> asio::awaitable<void> {
            ProviderSessionConfig config{.speech_wanted = true};
            auto s = co_await p->connect(std::move(config));
            out.emplace(std::move(*s));
            for (;;) {
                co_await rt::sleep(clk, 20ms);
                if (!out->audio.try_send(PcmChunk(640, 0))) co_return;
            }
        }(provider, clock, session),
        asio::detached);
    rt::run_until_idle(ioc);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->events.try_recv()->is<Ev::Opened>());

    clock.advance(ioc, 4280ms);
    EXPECT_EQ(session->events.size(), 0U);
    clock.advance(ioc, 20ms);
    ASSERT_EQ(session->events.size(), 2U);
    EXPECT_TRUE(session->events.try_recv()->is<Ev::SourceText>());
    clock.advance(ioc, 900ms);  // steps 2, 3, 4
    EXPECT_EQ(session->events.size(), 1U + 2U + 2U + 2U);
    // The stream goes away: the feeder's next send fails and the session closes.
    session->audio.reset();
    clock.advance(ioc, 20ms);
    std::vector<Ev> rest;
    while (auto ev = session->events.try_recv()) rest.push_back(std::move(*ev));
    ASSERT_EQ(rest.size(), 8U);
    EXPECT_EQ(rest.back(), Ev(Ev::Closed{"closed"}));
}

TEST(MockProviderTest, ToneShape) {
    const auto& tone = mock_tone();
    ASSERT_EQ(tone.size(), 38400U);
    const auto sample = [&](std::size_t j) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(tone[2 * j] | (tone[2 * j + 1] << 8)));
    };
    EXPECT_EQ(sample(0), 0);
    int peak = 0;
    for (std::size_t j = 0; j < tone.size() / 2; ++j) peak = std::max(peak, std::abs(static_cast<int>(sample(j))));
    EXPECT_LE(peak, static_cast<int>(0.16 * 32767));
    EXPECT_GT(peak, 0.1 * 32767);  // a real tone, not silence
    // Sample 6000 (t = 0.25 s): the formula, truncated toward zero.
    const double t = 0.25;
    constexpr double pi = std::numbers::pi;
    const double expected =
        std::sin(pi * t / 0.8) * (std::sin(2 * pi * 330 * t) + std::sin(2 * pi * 495 * t)) * 0.08 * 32767;
    EXPECT_EQ(sample(6000), static_cast<std::int16_t>(expected));
}

TEST(MockProviderTest, DeclaresItself) {
    const MockProvider provider;
    EXPECT_EQ(provider.debug(), "MockProvider { utterance_every: 4s }");
    EXPECT_EQ(provider.kind(), ProviderKind::Mock);
    EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{std::nullopt, 16000, 24000, true, false, 1000, {true, true, true}}));
    EXPECT_TRUE(provider.supports_languages(Language::Auto, Language::Yue));
    EXPECT_TRUE(provider.supports_languages(Language::En, Language::En));
}

TEST(MockProviderTest, ScriptsOfBothChannels) {
    EXPECT_EQ(mock_script(Channel::Them)[0].speaker, "Ines Vallo");
    EXPECT_EQ(mock_script(Channel::Them)[2].target, "如果你们承诺一万件，我们可以把单价维持在 19.50 美元。");
    for (const auto& line : mock_script(Channel::Me)) EXPECT_EQ(line.speaker, "me");
    EXPECT_EQ(mock_script(Channel::Me)[2].target, "Let us confirm internally and get back to you by Friday.");
}

}  // namespace
}  // namespace qx::providers
