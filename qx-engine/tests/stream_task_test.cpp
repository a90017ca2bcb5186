#include "qx/engine/stream_task.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qx/testing/log_capture.hpp"
#include "stream_rig.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using K = ProviderError::Kind;

struct TaskHarness {
    explicit TaskHarness(std::vector<std::shared_ptr<ScriptedProvider>> list, StreamMode mode = {true, true, false})
        : providers(std::move(list)) {
        rig.mode_tx.send(mode);
        (void)rig.ctx.mode.borrow_and_update();
        for (const auto& p : providers) rig.ctx.providers.push_back(p);
    }

    void start() {
        asio::co_spawn(
            asio::make_strand(rig.ioc),  // on a strand, as in a session's task set
            [this]() -> asio::awaitable<void> {
                co_await stream_task(std::move(rig.ctx));
                done = true;
            },
            asio::detached);
        rig.settle();
    }

    // The phases (and providers) reported since the last call.
    std::vector<std::pair<ProviderPhase, std::optional<ProviderKind>>> reports() {
        std::vector<std::pair<ProviderPhase, std::optional<ProviderKind>>> out;
        for (const auto& s : rig.statuses()) out.emplace_back(s.status, s.provider);
        return out;
    }

    StreamRig rig;
    std::vector<std::shared_ptr<ScriptedProvider>> providers;
    bool done = false;
};

std::shared_ptr<ScriptedProvider> scripted(ProviderKind kind = ProviderKind::OpenAi) {
    return std::make_shared<ScriptedProvider>(kind, test_caps());
}

using Report = std::pair<ProviderPhase, std::optional<ProviderKind>>;
constexpr auto kOpenAi = ProviderKind::OpenAi;
constexpr auto kGemini = ProviderKind::Gemini;

TEST(StreamTask, EmptyProviderListEndsWithoutReport) {
    TaskHarness h({});
    h.start();
    EXPECT_TRUE(h.done);
    EXPECT_TRUE(h.reports().empty());
}

TEST(StreamTask, AuthFailureIsNotRetried) {
    qx::testing::LogCapture logs;
    auto p = scripted();
    p->push(ProviderError{K::Auth, "bad key"});
    TaskHarness h({p});
    h.start();
    EXPECT_TRUE(h.done);
    EXPECT_EQ(p->connects(), 1U);
    auto statuses = h.rig.statuses();
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[0].status, ProviderPhase::Connecting);
    EXPECT_EQ(statuses[1].status, ProviderPhase::Failed);
    EXPECT_EQ(statuses[1].provider, kOpenAi);
    ASSERT_TRUE(statuses[1].last_error);
    EXPECT_EQ(statuses[1].last_error->code, "provider.auth_failed");
    EXPECT_EQ(statuses[1].last_error->message, "authentication failed: bad key");
    EXPECT_EQ(logs.find("provider failed").size(), 1U);
}

TEST(StreamTask, ConnectDeadlineBackOffAndFallback) {
    qx::testing::LogCapture logs;
    auto first = scripted(kOpenAi);
    auto second = scripted(kGemini);
    for (int i = 0; i < 3; ++i) first->push(ScriptedProvider::Hang{});
    TaskHarness h({first, second});
    h.start();
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Connecting, kOpenAi}}));

    h.rig.advance(12s - 1ms);
    EXPECT_TRUE(logs.find("provider failed").empty());
    h.rig.advance(1ms);  // the 12 s limit
    auto failed = logs.find("provider failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(*failed[0].field("code"), "provider.network");
    EXPECT_EQ(*failed[0].field("error"), "network error: open timed out");
    EXPECT_EQ(first->connects(), 1U);

    h.rig.advance(1000ms - 1ms);
    EXPECT_EQ(first->connects(), 1U);
    h.rig.advance(1ms);  // the first pause: 1000 ms
    EXPECT_EQ(first->connects(), 2U);
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Connecting, kOpenAi}}));

    h.rig.advance(12s + 2000ms - 1ms);
    EXPECT_EQ(first->connects(), 2U);
    h.rig.advance(1ms);  // the second pause: 2000 ms
    EXPECT_EQ(first->connects(), 3U);

    h.rig.advance(12s);  // the third attempt fails: the next provider, at once
    EXPECT_EQ(second->connects(), 1U);
    EXPECT_EQ(first->connects(), 3U);
    auto reports = h.reports();
    ASSERT_GE(reports.size(), 3U);
    EXPECT_EQ(reports[reports.size() - 2], Report(ProviderPhase::Connecting, kGemini));
    EXPECT_EQ(reports.back(), Report(ProviderPhase::Streaming, kGemini));
    EXPECT_FALSE(h.done);
}

TEST(StreamTask, LastProviderGivingUpReportsFailedWithTheLastError) {
    auto first = scripted(kOpenAi);
    auto second = scripted(kGemini);
    first->push(ProviderError{K::Unsupported, "pair"});
    second->push(ProviderError{K::NotConfigured, "apiKey"});
    TaskHarness h({first, second});
    h.start();
    EXPECT_TRUE(h.done);
    auto statuses = h.rig.statuses();
    ASSERT_EQ(statuses.size(), 3U);
    EXPECT_EQ(statuses[2].status, ProviderPhase::Failed);
    EXPECT_EQ(statuses[2].provider, kGemini);
    EXPECT_EQ(statuses[2].last_error, (AppError{"provider.not_configured", "provider not configured: missing apiKey"}));
}

TEST(StreamTask, ShortSessionsAreReopenedAfterOneSecondWithoutFallback) {
    qx::testing::LogCapture logs;
    auto first = scripted(kOpenAi);
    auto second = scripted(kGemini);
    TaskHarness h({first, second});
    h.start();
    for (std::size_t round = 1; round <= 4; ++round) {
        ASSERT_EQ(first->connects(), round);
        h.rig.advance(3s);
        first->sessions().back()->events.try_send(ProviderEvent::Closed{"bye"});
        h.rig.settle();
        EXPECT_EQ(h.rig.meter->reconnects.load(), round);
        h.rig.advance(999ms);
        EXPECT_EQ(first->connects(), round);
        h.rig.advance(1ms);
    }
    EXPECT_EQ(second->connects(), 0U);
    auto failed = logs.find("provider failed");
    ASSERT_EQ(failed.size(), 4U);
    EXPECT_EQ(*failed[0].field("error"), "network error: session closed immediately");
    // After the first open, attempts read "reconnecting".
    auto reports = h.reports();
    EXPECT_EQ(reports[0], Report(ProviderPhase::Connecting, kOpenAi));
    EXPECT_EQ(reports[1], Report(ProviderPhase::Streaming, kOpenAi));
    EXPECT_EQ(reports[2], Report(ProviderPhase::Reconnecting, kOpenAi));
}

TEST(StreamTask, LongSessionIsReopenedAtOnceWithoutALog) {
    qx::testing::LogCapture logs;
    auto p = scripted();
    TaskHarness h({p});
    h.start();
    h.rig.advance(600s);
    p->sessions().back()->events.try_send(ProviderEvent::Closed{"bye"});
    h.rig.settle();
    EXPECT_EQ(p->connects(), 2U);
    EXPECT_EQ(h.rig.meter->reconnects.load(), 1U);
    EXPECT_TRUE(logs.find("provider failed").empty());
    EXPECT_TRUE(logs.find("stream ended, reconnecting").empty());

    // A long session ending with a reconnect-class error logs it and reopens at once.
    h.rig.advance(10s);
    p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Network, "reset"}});
    h.rig.settle();
    EXPECT_EQ(p->connects(), 3U);
    EXPECT_EQ(logs.find("stream ended, reconnecting").size(), 1U);
    EXPECT_EQ(h.rig.meter->reconnects.load(), 2U);
}

TEST(StreamTask, ConfigurationFollowsTheModeAndSeeds) {
    auto p = scripted();
    TaskHarness h({p}, StreamMode{true, false, true});
    h.rig.glossary_tx.send({GlossaryPair{"Orvandelle", "奥凡德尔"}});
    h.start();
    auto configs = p->configs();
    ASSERT_EQ(configs.size(), 1U);
    EXPECT_FALSE(configs[0].speech_wanted);
    EXPECT_EQ(configs[0].voice, providers::VoiceChoice{providers::VoiceChoice::Cloned{}});
    EXPECT_EQ(configs[0].target, Language::Zh);
    EXPECT_EQ(configs[0].source, Language::En);
    EXPECT_EQ(configs[0].glossary, (std::vector<GlossaryPair>{{"Orvandelle", "奥凡德尔"}}));
}

TEST(StreamTask, IdlesWhileInactiveAndWakesOnAModeChange) {
    qx::testing::LogCapture logs;
    auto p = scripted();
    TaskHarness h({p}, StreamMode{false, false, false});
    h.start();
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Off, std::nullopt}}));
    EXPECT_EQ(p->connects(), 0U);
    // Captured audio is discarded while idle.
    h.rig.play(tone(4800, -30.0F));
    h.rig.meter->input_level_db = -20.0F;
    h.rig.advance(20ms);
    EXPECT_EQ(h.rig.capture_in.queued(), 0U);
    EXPECT_FLOAT_EQ(h.rig.meter->input_level_db.load(), -100.0F);

    h.rig.mode_tx.send(StreamMode{true, true, false});
    h.rig.settle();
    EXPECT_EQ(p->connects(), 1U);
    EXPECT_EQ(h.reports(),
              (std::vector<Report>{{ProviderPhase::Connecting, kOpenAi}, {ProviderPhase::Streaming, kOpenAi}}));

    // Turning the stream off during a run ends the session and idles.
    h.rig.mode_tx.send(StreamMode{false, false, false});
    h.rig.advance(20ms);
    EXPECT_EQ(p->sessions().back()->controls(),
              (std::vector<ProviderControl>{ProviderControl::End{}}));
    p->sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    EXPECT_EQ(logs.find("stream mode changed, reopening").size(), 1U);
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Off, std::nullopt}}));

    // On again: "connecting", not "reconnecting".
    h.rig.mode_tx.send(StreamMode{true, true, false});
    h.rig.settle();
    EXPECT_EQ(h.reports(),
              (std::vector<Report>{{ProviderPhase::Connecting, kOpenAi}, {ProviderPhase::Streaming, kOpenAi}}));
    EXPECT_EQ(p->connects(), 2U);
}

TEST(StreamTask, ModeChangeReopensWithTheNewFlags) {
    auto p = scripted();
    TaskHarness h({p});
    h.start();
    h.rig.mode_tx.send(StreamMode{true, false, false});
    h.rig.advance(20ms);
    p->sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    auto configs = p->configs();
    ASSERT_EQ(configs.size(), 2U);
    EXPECT_FALSE(configs[1].speech_wanted);
    EXPECT_EQ(h.rig.meter->reconnects.load(), 0U);
}

TEST(StreamTask, CancellingDuringAPendingConnectEndsWithoutAReport) {
    auto p = scripted();
    p->push(ScriptedProvider::Hang{});
    TaskHarness h({p});
    h.start();
    (void)h.reports();
    h.rig.cancel.cancel();
    h.rig.settle();
    EXPECT_TRUE(h.done);
    EXPECT_TRUE(h.reports().empty());
}

TEST(StreamTask, CancellingDuringARunEndsTheTask) {
    auto p = scripted();
    TaskHarness h({p});
    h.start();
    h.rig.cancel.cancel();
    h.rig.settle();
    EXPECT_EQ(p->sessions().back()->controls(), (std::vector<ProviderControl>{ProviderControl::End{}}));
    p->sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    EXPECT_TRUE(h.done);
}

TEST(StreamTask, TheRetryPauseOfAStreamThatWasOpenReadsReconnecting) {
    auto p = scripted();
    TaskHarness h({p});
    h.start();
    EXPECT_EQ(h.reports(),
              (std::vector<Report>{{ProviderPhase::Connecting, kOpenAi}, {ProviderPhase::Streaming, kOpenAi}}));
    p->push(ProviderError{K::Network, "reset"});  // the next connect fails
    h.rig.advance(3s);
    p->sessions().back()->events.try_send(ProviderEvent::Closed{"bye"});
    h.rig.settle();
    // The pause has begun: the stream is not streaming any more.
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Reconnecting, kOpenAi}}));
    h.rig.advance(1000ms);
    EXPECT_EQ(p->connects(), 2U);
    EXPECT_EQ(h.reports(), (std::vector<Report>{{ProviderPhase::Reconnecting, kOpenAi},
                                                {ProviderPhase::Reconnecting, kOpenAi}}));
}

TEST(StreamTask, AStreamResumedAfterAPauseStartsItsRetriesAgain) {
    auto p = scripted();
    for (int i = 0; i < 3; ++i) p->push(ProviderError{K::Network, "reset"});
    TaskHarness h({p});
    h.start();
    h.rig.advance(1000ms);  // two failures so far
    ASSERT_EQ(p->connects(), 2U);
    h.rig.mode_tx.send(StreamMode{false, true, false});  // the user pauses during the second pause
    h.rig.advance(2000ms);
    EXPECT_EQ(p->connects(), 2U);
    h.rig.mode_tx.send(StreamMode{true, true, false});  // and resumes
    h.rig.settle();
    ASSERT_EQ(p->connects(), 3U);  // fails again: a retry follows, not the end
    h.rig.advance(1000ms);
    EXPECT_EQ(p->connects(), 4U);
    EXPECT_FALSE(h.done);
    EXPECT_EQ(h.reports().back(), Report(ProviderPhase::Streaming, kOpenAi));
}

// A service that takes the account's credential at the handshake and refuses it once
// audio flows, after every open: the one fresh credential is the last; the second
// refusal fails the stream at once, and nothing more is fetched.
TEST(StreamTask, AnAccountCredentialRefusedAfterEveryOpenFailsAfterOneFreshOne) {
    struct Case {
        const char* name;
        bool fresh_refused_at_connect;  // else the fresh one opens and is refused once audio flows
    };
    for (const Case c : {Case{"refused after each open", false}, Case{"fresh one refused at the handshake", true}}) {
        SCOPED_TRACE(c.name);
        qx::testing::LogCapture logs;
        auto p = scripted(ProviderKind::Qwen);
        p->set_managed(true);
        TaskHarness h({p});
        const rt::Instant began = h.rig.clock.now();
        h.start();
        ASSERT_EQ(p->connects(), 1U);
        if (c.fresh_refused_at_connect) p->push(ProviderError{K::Auth, "InvalidApiKey"});
        h.rig.advance(400ms);  // audio flows; the service refuses the credential
        p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
        h.rig.settle();
        ASSERT_EQ(p->connects(), 2U);  // a fresh credential, at once
        if (!c.fresh_refused_at_connect) {
            ASSERT_EQ(p->sessions().size(), 2U);
            h.rig.advance(400ms);
            p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
            h.rig.settle();
        }
        EXPECT_TRUE(h.done);
        const auto statuses = h.rig.statuses();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().status, ProviderPhase::Failed);
        ASSERT_TRUE(statuses.back().last_error);
        EXPECT_EQ(statuses.back().last_error->code, "provider.auth_failed");
        EXPECT_LT(h.rig.clock.now() - began, 5s);  // the alert comes with the failed report
        h.rig.advance(60s);
        EXPECT_EQ(p->connects(), 2U);
        EXPECT_EQ(logs.find("provider failed").size(), 2U);
    }
}

// Whatever comes between the fresh credential and the next refusal within the minute (a
// pause and a resume, a dropped connection reopened, a changed mode), that refusal is the
// second one: the stream fails, and no credential is asked for on its account. A key of
// the user's own that the service refuses once audio flows fails the stream at once.
TEST(StreamTask, ASecondRefusalWithinTheMinuteFailsTheStreamWhateverCameBetween) {
    struct Case {
        const char* name;
        bool managed;
        void (*between)(TaskHarness&, ScriptedProvider&);  // after the fresh credential opened
        std::size_t connects;                              // in all, the last one refused
    };
    const Case cases[] = {
        {"the user's own key", false, nullptr, 1},
        {"nothing", true, [](TaskHarness&, ScriptedProvider&) {}, 2},
        {"a pause and a resume", true,
         [](TaskHarness& h, ScriptedProvider& p) {
             h.rig.mode_tx.send(StreamMode{false, true, false});
             h.rig.advance(20ms);
             p.sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
             h.rig.advance(10s);
             h.rig.mode_tx.send(StreamMode{true, true, false});
             h.rig.settle();
         },
         3},
        {"a dropped connection", true,
         [](TaskHarness& h, ScriptedProvider& p) {
             h.rig.advance(10s);
             p.sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Network, "reset"}});
             h.rig.settle();
         },
         3},
        {"a changed mode", true,
         [](TaskHarness& h, ScriptedProvider& p) {
             h.rig.mode_tx.send(StreamMode{true, false, false});
             h.rig.advance(20ms);
             p.sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
             h.rig.settle();
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = scripted(ProviderKind::Qwen);
        p->set_managed(c.managed);
        TaskHarness h({p});
        h.start();
        const auto refuse = [&] {
            h.rig.advance(400ms);
            p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
            h.rig.settle();
        };
        refuse();
        if (c.between) {
            ASSERT_EQ(p->connects(), 2U);  // the fresh credential, at once
            c.between(h, *p);
            ASSERT_EQ(p->connects(), c.connects);
            ASSERT_FALSE(h.done);
            refuse();
        }
        EXPECT_TRUE(h.done);
        EXPECT_EQ(h.rig.statuses().back().status, ProviderPhase::Failed);
        h.rig.advance(60s);
        EXPECT_EQ(p->connects(), c.connects);
    }
}

// A refusal long after the last fresh credential, which the service answered with text
// (it worked, then outlived its lifetime), gets a fresh one again; a second within the
// minute after it fails, text or not.
TEST(StreamTask, AFreshAccountCredentialIsAskedForAtMostOnceAMinute) {
    auto p = scripted(ProviderKind::Qwen);
    p->set_managed(true);
    TaskHarness h({p});
    h.start();
    const auto refuse = [&] {
        p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
        h.rig.settle();
    };
    const auto answer = [&] {
        p->sessions().back()->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
        h.rig.settle();
    };
    h.rig.advance(30s);
    refuse();
    ASSERT_EQ(p->connects(), 2U);
    answer();
    h.rig.advance(kFreshCredentialSpan);  // a minute after the fresh credential
    refuse();
    ASSERT_EQ(p->connects(), 3U);
    EXPECT_FALSE(h.done);
    answer();
    h.rig.advance(kFreshCredentialSpan - 1ms);  // within the minute
    refuse();
    EXPECT_EQ(p->connects(), 3U);
    EXPECT_TRUE(h.done);
    EXPECT_EQ(h.rig.statuses().back().status, ProviderPhase::Failed);
}

// A service that takes the fresh credential and refuses it only after more than a minute
// of audio: without any text in between, that refusal is the second one and fails the
// stream; after text (the credential worked, then went stale) it gets a fresh one.
TEST(StreamTask, ARefusalAfterAFreshCredentialThatBroughtNoTextIsTheSecondHoweverLate) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> between;  // what the fresh credential's session sent
        bool fails;
    };
    const Case cases[] = {
        {"nothing", {}, true},
        {"speech boundaries and empty text only",
         {ProviderEvent::SpeechBoundary{.item_id = "a"}, ProviderEvent::SourceText{.item_id = "a", .text = ""}}, true},
        {"text", {ProviderEvent::SourceText{.item_id = "a", .text = "Hi"}}, false},
        {"translated text", {ProviderEvent::TargetText{.item_id = "a", .text = "Hallo"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = scripted(ProviderKind::Qwen);
        p->set_managed(true);
        TaskHarness h({p});
        h.start();
        const auto refuse = [&] {
            p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
            h.rig.settle();
        };
        h.rig.advance(400ms);
        refuse();
        ASSERT_EQ(p->connects(), 2U);  // the fresh credential
        for (int round = 0; round < 3 && !h.done; ++round) {
            for (const auto& event : c.between) p->sessions().back()->events.try_send(ProviderEvent(event));
            h.rig.advance(90s);
            refuse();
        }
        EXPECT_EQ(h.done, c.fails);
        EXPECT_EQ(p->connects(), c.fails ? 2U : 5U);
        const auto statuses = h.rig.statuses();
        ASSERT_FALSE(statuses.empty());
        if (c.fails) {
            EXPECT_EQ(statuses.back().status, ProviderPhase::Failed);
            ASSERT_TRUE(statuses.back().last_error);
            EXPECT_EQ(statuses.back().last_error->code, "provider.auth_failed");
        }
    }
}

// A stream that carries no text for a long while (the user muted, a quiet
// meeting) after one stale credential was replaced is refused again hours later, when
// the account's credential went stale once more: that refusal follows no fresh
// credential of its own, yet it fails the stream without a fresh one.
TEST(StreamTask, ARefusalHoursAfterAFreshCredentialOnAQuietStreamGetsAFreshOneAgain) {
    auto p = scripted(ProviderKind::Qwen);
    p->set_managed(true);
    TaskHarness h({p});
    h.start();
    const auto refuse = [&] {
        p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
        h.rig.settle();
    };
    h.rig.advance(400ms);
    refuse();
    ASSERT_EQ(p->connects(), 2U);  // the fresh credential, which works
    for (int hour = 0; hour < 2; ++hour) {
        h.rig.advance(std::chrono::minutes(59));
        p->sessions().back()->events.try_send(ProviderEvent::Closed{"lifetime"});  // rotated, nothing said
        h.rig.settle();
    }
    const std::size_t before = p->connects();
    refuse();  // two hours later, the account's credential is stale again
    EXPECT_FALSE(h.done);
    EXPECT_EQ(p->connects(), before + 1);
}

// Sessions that reopen within the minute after the fresh credential (a rotation, a
// dropped connection) reuse it: refused however late without text since, it is still
// the fresh one refused, and the stream fails; one that reopens a minute or more later
// holds another fetch, whose refusal gets a fresh credential.
TEST(StreamTask, ASessionReopenedWithinTheMinuteStillHoldsTheFreshCredential) {
    struct Case {
        const char* name;
        std::chrono::milliseconds reopen_after;  // after the fresh credential
        ProviderEvent ending;
        bool fails;
    };
    const Case cases[] = {
        {"rotated after 30 s", 30s, ProviderEvent::Closed{"lifetime"}, true},
        {"dropped after 50 s", 50s, ProviderEvent::Error{ProviderError{K::Network, "reset"}}, true},
        {"rotated after 61 s", 61s, ProviderEvent::Closed{"lifetime"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = scripted(ProviderKind::Qwen);
        p->set_managed(true);
        TaskHarness h({p});
        h.start();
        const auto refuse = [&] {
            p->sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
            h.rig.settle();
        };
        h.rig.advance(400ms);
        refuse();
        ASSERT_EQ(p->connects(), 2U);  // the fresh credential
        h.rig.advance(c.reopen_after);
        p->sessions().back()->events.try_send(ProviderEvent(c.ending));
        h.rig.settle();
        for (int i = 0; i < 40 && p->sessions().size() < 3; ++i) h.rig.advance(100ms);  // a dropped one waits 1 s
        ASSERT_EQ(p->connects(), 3U);
        h.rig.advance(10min);
        refuse();
        EXPECT_EQ(h.done, c.fails);
        EXPECT_EQ(p->connects(), c.fails ? 3U : 4U);
        if (c.fails) {
            EXPECT_EQ(h.rig.statuses().back().status, ProviderPhase::Failed);
        }
    }
}

// However its sessions end, a stream whose credentials the account issues asks for
// them at most twice a minute: a reconnect reuses those fetched within the minute, and
// only a refusal asks for fresh ones (once a minute).
TEST(StreamTask, AStreamAsksTheAccountForCredentialsAtMostTwiceAMinuteHoweverItsSessionsEnd) {
    struct Case {
        const char* name;
        std::chrono::milliseconds every;                // how often `act` comes
        void (*act)(TaskHarness&, ScriptedProvider&);  // ends the session in its way
        bool fails;                                    // the stream fails in the end
    };
    static const auto refuse = [](TaskHarness&, ScriptedProvider& p) {
        if (!p.sessions().empty()) {
            p.sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}});
        }
    };
    const Case cases[] = {
        {"refused at the handshake", 1000ms, nullptr, true},
        {"refused once audio flows", 500ms, refuse, true},
        {"the session ends at once", 1000ms,
         [](TaskHarness&, ScriptedProvider& p) {
             if (!p.sessions().empty()) p.sessions().back()->events.try_send(ProviderEvent::Closed{"done"});
         }, false},
        {"the connection drops", 6000ms,
         [](TaskHarness&, ScriptedProvider& p) {
             if (!p.sessions().empty()) {
                 p.sessions().back()->events.try_send(ProviderEvent::Error{ProviderError{K::Network, "reset"}});
             }
         }, false},
        {"a pause and a resume", 2000ms,
         [](TaskHarness& h, ScriptedProvider&) {
             const StreamMode now = h.rig.mode_tx.borrow();
             h.rig.mode_tx.send(StreamMode{!now.active, true, false});
         }, false},
        {"a changed mode", 2000ms,
         [](TaskHarness& h, ScriptedProvider&) {
             const StreamMode now = h.rig.mode_tx.borrow();
             h.rig.mode_tx.send(StreamMode{true, !now.speech, false});
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<qx::testing::FakeManagedCredentials>();
        source->set_ws(providers::WsCredentials{"wss://127.0.0.1/", Secret("token")});
        auto p = scripted(ProviderKind::Qwen);
        TaskHarness h({p});
        p->fetch_credentials_from(source, h.rig.clock);
        if (!c.act) {
            for (int i = 0; i < 10; ++i) p->push(ProviderError{K::Auth, "InvalidApiKey"});
        }
        std::vector<rt::Instant> fetched;
        const auto note = [&] {
            while (fetched.size() < source->ws_requests().size()) fetched.push_back(h.rig.clock.now());
        };
        h.start();
        note();
        for (auto t = 0ms; t < 180s && !h.done; t += 100ms) {
            if (c.act && t.count() % c.every.count() == 0) {
                c.act(h, *p);
                h.rig.settle();
                note();
            }
            h.rig.advance(100ms);
            note();
        }
        EXPECT_EQ(h.done, c.fails);
        if (c.fails) {
            EXPECT_EQ(fetched.size(), 2U);  // the refused one and one fresh
        } else {
            EXPECT_GT(p->connects(), 3 * fetched.size());  // reconnects reused them
        }
        for (std::size_t i = 2; i < fetched.size(); ++i) {
            EXPECT_GE(fetched[i] - fetched[i - 2], kFreshCredentialSpan) << "fetch " << i;
        }
    }
}

// A stream whose credential fetches fail asks the account at most twice a minute, waits
// for a Retry-After before asking again, and does not wait for one longer than a minute:
// when it may not ask, its provider fails with the account's error.
TEST(StreamTask, FailedCredentialFetchesCountAndWaitForTheirRetryAfter) {
    using WsResult = qx::testing::FakeManagedCredentials::WsResult;
    const WsResult dropped = std::unexpected(ProviderError{K::Network, "account server: reset"});
    const WsResult limited = std::unexpected(ProviderError{K::RateLimited, "rate_limited", 30s});
    const WsResult busy_long = std::unexpected(ProviderError{K::Network, "account server: 503 busy", 90s});
    struct Case {
        const char* name;
        std::vector<WsResult> answers;                // the account's, in order; credentials after them
        std::vector<std::chrono::seconds> fetched;    // when the stream asked
        std::optional<std::string> failed;            // the code of the stream's failure
    };
    const Case cases[] = {
        {"the account server drops every request", {dropped, dropped, dropped, dropped}, {0s, 1s}, "provider.network"},
        {"a 429 with Retry-After 30 s, then credentials", {limited}, {0s, 30s}, std::nullopt},
        {"every request a 429 with Retry-After 30 s", {limited, limited, limited, limited}, {0s, 30s, 60s},
         "provider.rate_limited"},
        {"a Retry-After longer than a minute", {busy_long, busy_long}, {0s}, "provider.network"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<qx::testing::FakeManagedCredentials>();
        source->set_ws(providers::WsCredentials{"wss://127.0.0.1/", Secret("token")});
        for (const auto& answer : c.answers) source->queue_ws_for(Channel::Them, answer);
        auto p = scripted(ProviderKind::Qwen);
        TaskHarness h({p});
        p->fetch_credentials_from(source, h.rig.clock);
        const rt::Instant start = h.rig.clock.now();
        std::vector<std::chrono::seconds> fetched;
        const auto note = [&] {
            while (fetched.size() < source->ws_requests().size()) {
                fetched.push_back(std::chrono::duration_cast<std::chrono::seconds>(h.rig.clock.now() - start));
            }
        };
        h.start();
        note();
        for (auto t = 0ms; t < 150s; t += 100ms) {
            h.rig.advance(100ms);
            note();
        }
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_EQ(h.done, c.failed.has_value());
        const auto statuses = h.rig.statuses();
        ASSERT_FALSE(statuses.empty());
        if (c.failed) {
            EXPECT_EQ(statuses.back().status, ProviderPhase::Failed);
            ASSERT_TRUE(statuses.back().last_error);
            EXPECT_EQ(statuses.back().last_error->code, *c.failed);
        } else {
            EXPECT_EQ(statuses.back().status, ProviderPhase::Streaming);
            EXPECT_EQ(p->sessions().size(), 1U);
        }
    }
}

// Over random fetch outcomes (credentials, a failure with or without a Retry-After, a
// refusal) and random session ends, every fetch counts, failed or not: no three come
// within a minute, none before the Retry-After of the one before, and a stream that may
// not fetch fails with the account's error rather than asking again.
TEST(StreamTask, EveryCredentialFetchCountsFailedOrNotAndWaitsForTheRetryAfter) {
    using WsResult = qx::testing::FakeManagedCredentials::WsResult;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        auto source = std::make_shared<qx::testing::FakeManagedCredentials>();
        source->set_ws(providers::WsCredentials{"wss://127.0.0.1/", Secret("token")});
        std::vector<WsResult> answers;
        for (int i = 0; i < 200; ++i) {
            const int pick = std::uniform_int_distribution<int>(0, 4)(random);
            const auto wait = std::chrono::seconds(std::uniform_int_distribution<int>(0, 90)(random));
            switch (pick) {
                case 0: answers.emplace_back(providers::WsCredentials{"wss://127.0.0.1/", Secret("token")}); break;
                case 1: answers.emplace_back(std::unexpected(ProviderError{K::Network, "account server: reset"})); break;
                case 2: answers.emplace_back(std::unexpected(ProviderError{K::RateLimited, "rate_limited", wait})); break;
                case 3: answers.emplace_back(std::unexpected(ProviderError{K::Network, "account server: 503 busy", wait})); break;
                default: answers.emplace_back(std::unexpected(ProviderError{K::Auth, "translation.unavailable"})); break;
            }
            source->queue_ws_for(Channel::Them, answers.back());
        }
        auto p = scripted(ProviderKind::Qwen);
        TaskHarness h({p});
        p->fetch_credentials_from(source, h.rig.clock);
        std::vector<rt::Instant> fetched;
        const auto note = [&] {
            while (fetched.size() < source->ws_requests().size()) fetched.push_back(h.rig.clock.now());
        };
        h.start();
        note();
        for (auto t = 0ms; t < 600s && !h.done; t += 100ms) {
            if (const auto sessions = p->sessions(); !sessions.empty() && chance(2)) {
                const int end = std::uniform_int_distribution<int>(0, 3)(random);
                ProviderEvent ending = end == 0   ? ProviderEvent(ProviderEvent::Error{ProviderError{K::Auth, "InvalidApiKey"}})
                                       : end == 1 ? ProviderEvent(ProviderEvent::Error{ProviderError{K::Network, "reset"}})
                                       : end == 2 ? ProviderEvent(ProviderEvent::Closed{"done"})
                                                  : ProviderEvent(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
                sessions.back()->events.try_send(std::move(ending));
                h.rig.settle();
                note();
            }
            h.rig.advance(100ms);
            note();
        }
        ASSERT_LT(fetched.size(), answers.size());
        for (std::size_t i = 2; i < fetched.size(); ++i) {
            EXPECT_GE(fetched[i] - fetched[i - 2], 60s) << "fetch " << i;
        }
        for (std::size_t i = 1; i < fetched.size(); ++i) {
            const auto& before = answers[i - 1];
            if (!before && before.error().retry_after) {
                EXPECT_GE(fetched[i] - fetched[i - 1], *before.error().retry_after) << "fetch " << i;
            }
        }
    }
}

// Ordinary sessions, each three minutes of a stream against a service that answers as
// its kind does, never lose their connection to unanswered speech; a service that reads
// the speech and never answers it is left within 25 s, again and again. The figures of
// each kind are printed: the longest speech the service let go by without an answer
// (against the limit of 20 s) and the reconnects.
TEST(StreamTask, OrdinarySessionsNeverLoseTheirConnectionToUnansweredSpeech) {
    // What the service has heard on its connection, and what the user has said.
    struct Heard {
        int audio_ms = 0;    // audio the service read on this connection
        int speech_ms = 0;   // speech played on this connection
        int quiet_ms = 0;    // since the last speech stopped (0 while speaking)
        int utterances = 0;  // speech starts on this connection
        int answers = 0;     // lines the service sent on this connection
    };
    struct Kind {
        const char* name;
        bool (*speaking)(int t_ms);      // the user's speech, by the session's time
        bool (*answers)(const Heard&);   // whether the service sends its next line now
        bool reconnects;
    };
    const Kind kinds[] = {
        // The development server's live service: a line once 1 s of audio has come, then
        // one every 3 s of audio, speech or not (tools/devserver, LiveAnswererOptions);
        // the user speaks 8 s in every 10.
        {"the development server's script", [](int t) { return t % 10000 < 8000; },
         [](const Heard& h) { return h.audio_ms >= 1000 + 3000 * h.answers; }, false},
        {"silence", [](int) { return false; }, [](const Heard&) { return false; }, false},
        {"short utterances, each answered 800 ms after it ends", [](int t) { return t % 3500 < 1500; },
         [](const Heard& h) { return h.quiet_ms >= 800 && h.answers < h.utterances; }, false},
        {"a slow first answer after 8 s of speech, then one every 2 s", [](int) { return true; },
         [](const Heard& h) { return h.speech_ms >= 8000 + 2000 * h.answers; }, false},
        {"a slow first answer after 15 s of speech, then one every 2 s", [](int) { return true; },
         [](const Heard& h) { return h.speech_ms >= 15000 + 2000 * h.answers; }, false},
        {"a monologue answered every 6 s", [](int) { return true; },
         [](const Heard& h) { return h.speech_ms >= 6000 * (h.answers + 1); }, false},
        {"a service that reads the speech and never answers", [](int) { return true; },
         [](const Heard&) { return false; }, true},
    };
    constexpr int kSessionMs = 180000;  // each session's length
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        qx::testing::LogCapture logs;
        auto p = scripted();
        TaskHarness h({p});
        h.start();
        Heard heard;
        std::size_t connection = 0;
        int unanswered_ms = 0;  // speech since the service's last line on this connection
        int longest_unanswered_ms = 0;
        int speech_ms = 0;
        int lines = 0;
        std::optional<int> first_reconnect_ms;
        bool was_speaking = false;
        for (int t = 0; t < kSessionMs; t += 20) {
            const bool speaking = kind.speaking(t);
            h.rig.play(tone(960, speaking ? -30.0F : -70.0F));
            h.rig.advance(20ms);
            const auto sessions = p->sessions();
            if (sessions.size() != connection) {  // a new connection: the service starts again
                if (connection != 0 && !first_reconnect_ms) first_reconnect_ms = t;
                connection = sessions.size();
                heard = Heard{};
                unanswered_ms = 0;
            }
            auto& far = *sessions.back();
            for (const auto& chunk : far.chunks()) heard.audio_ms += static_cast<int>(chunk.size() / 32);  // 16 kHz PCM16
            if (speaking) {
                if (!was_speaking) ++heard.utterances;
                heard.speech_ms += 20;
                heard.quiet_ms = 0;
                speech_ms += 20;
                unanswered_ms += 20;
            } else {
                heard.quiet_ms += 20;
            }
            was_speaking = speaking;
            longest_unanswered_ms = std::max(longest_unanswered_ms, unanswered_ms);
            if (kind.answers(heard)) {
                ++heard.answers;
                ++lines;
                unanswered_ms = 0;
                far.events.try_send(ProviderEvent::SourceText{
                    .item_id = "line-" + std::to_string(lines), .text = "Hi", .stable = true});
                far.events.try_send(ProviderEvent::Final{"line-" + std::to_string(lines)});
                h.rig.settle();
            }
        }
        const auto reconnects = h.rig.meter->reconnects.load();
        std::size_t unanswered_reconnects = 0;
        for (const auto& line : logs.find("stream ended, reconnecting")) {
            for (const auto& [name, value] : line.fields) {
                if (name == "error" && value.find("no answer to 20 s of speech") != std::string::npos) {
                    ++unanswered_reconnects;
                }
            }
        }
        std::printf("[ figures ] %s: %d s of audio, %d s of speech, %d lines, longest speech unanswered %.2f s, "
                    "%u reconnects (%zu for no answer), first after %.2f s\n",
                    kind.name, kSessionMs / 1000, speech_ms / 1000, lines, longest_unanswered_ms / 1000.0, reconnects,
                    unanswered_reconnects, first_reconnect_ms.value_or(0) / 1000.0);
        EXPECT_FALSE(h.done);
        if (kind.reconnects) {
            EXPECT_GE(unanswered_reconnects, 7U);  // one every 20 s or so over three minutes
            EXPECT_EQ(unanswered_reconnects, reconnects);
            ASSERT_TRUE(first_reconnect_ms);
            EXPECT_LE(*first_reconnect_ms, 25000);
        } else {
            EXPECT_EQ(reconnects, 0U);
            EXPECT_EQ(unanswered_reconnects, 0U);
            EXPECT_EQ(p->connects(), 1U);
        }
    }
}

}  // namespace
}  // namespace qx::engine::test
