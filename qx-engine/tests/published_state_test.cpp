/*
 * Pins down the session data the engine exposes, mostly by comparing serialized JSON with literal
 * text. State starts from SessionState::idle, is changed through with_state and reaches the
 * fixture's sink as an event when publish_state is called. A snapshot instead returns state,
 * recent segments and metrics straight to the caller. Its metrics and segments come from the
 * meters and piece store in the installed SessionControls, so the tests install those first and
 * get empty values without them. The conversions from meters to metrics and levels are also
 * checked on their own, with no engine.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/session_metrics.hpp"
#include "qx/engine/session_snapshot.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/stream_meter.hpp"

namespace qx::engine {
namespace {

using test::EngineFixture;

// ordered_json keeps keys in insertion order, so comparing the dumped text checks key order and
// exact spelling as well as values. Reordering fields in a serializer therefore breaks these
// tests.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

// Shared by the idle, publish and snapshot tests, so a changed default or a new state field has to
// be reflected here once for all three. Absent values appear as null rather than being left out.
constexpr const char* kIdleJson =
    R"({"status":"idle","meeting":null,"languages":{"mine":"zh","theirs":"en"},)"
    R"("channels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,)"
    R"("originalVolumePercent":20,"micMuted":false},)"
    R"("them":{"kind":"them","status":"off","provider":null,"lastError":null},)"
    R"("me":{"kind":"me","status":"off","provider":null,"lastError":null},)"
    R"("overlayVisible":false,"saveTranscript":true,"startedAtUnixMs":null,"lastError":null})";

// Unmeasured times are null, while the two counters start at 0.
constexpr const char* kEmptyMetricsJson =
    R"({"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0},)"
    R"("me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}})";

TEST(SessionStateJsonTest, IdleStateFromDefaultSettings) {
    EXPECT_EQ(dump(nlohmann::ordered_json(SessionState::idle(Settings::defaults()))), kIdleJson);
}

// Each value set here differs from the one in kIdleJson, so a state that ignored the given
// settings could not pass.
TEST(SessionStateJsonTest, IdleStateTakesLanguagesChannelsAndSaveFromSettings) {
    Settings settings;
    settings.languages = LanguagePair{Language::Ja, Language::Fr};
    settings.default_channels.speak_mode = SpeakMode::Continuous;
    settings.default_channels.original_volume_percent = 55;
    settings.save_transcripts = false;
    const auto state = SessionState::idle(settings);
    EXPECT_EQ(state.languages, settings.languages);
    EXPECT_EQ(state.channels, settings.default_channels);
    EXPECT_FALSE(state.save_transcript);
    EXPECT_EQ(state.them, ProviderStatus::off(Channel::Them));
    EXPECT_EQ(state.me, ProviderStatus::off(Channel::Me));
}

TEST(SessionStateJsonTest, LiveStateWithEveryField) {
    SessionState s = SessionState::idle(Settings::defaults());
    s.status = SessionStatus::Live;
    // Positional initialization: after the pid come in-call, call start, is-browser and
    // producing-audio, as the expected JSON shows. Two neighbouring fields of compatible types
    // could be swapped without a compile error, and only the text comparison would catch it.
    s.meeting = audio::MeetingApp{"us.zoom.xos", "Zoom", 812, true, 1'700'000'000'000ULL, false, true};
    s.channels.mic_muted = true;
    s.them = ProviderStatus{Channel::Them, ProviderPhase::Streaming, ProviderKind::OpenAi, std::nullopt};
    // The stream's own error and the session-wide last_error below carry different codes, so
    // mixing up the two would show in the output.
    s.me = ProviderStatus{Channel::Me, ProviderPhase::Failed, ProviderKind::Qwen,
                          AppError{"provider.auth_failed", "authentication failed: close code 1008: bad key"}};
    s.overlay_visible = true;
    // One second after the meeting's call start, which keeps the two timestamps distinguishable in
    // the JSON.
    s.started_at_unix_ms = 1'700'000'001'000;
    s.last_error = AppError{"session.no_meeting", "meeting app not found or not producing audio: pid 1"};
    EXPECT_EQ(dump(nlohmann::ordered_json(s)),
              R"({"status":"live","meeting":{"bundleId":"us.zoom.xos","name":"Zoom","pid":812,"inCall":true,)"
              R"("callStartedAtUnixMs":1700000000000,"isBrowser":false,"producingAudio":true},)"
              R"("languages":{"mine":"zh","theirs":"en"},)"
              R"("channels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,)"
              R"("originalVolumePercent":20,"micMuted":true},)"
              R"("them":{"kind":"them","status":"streaming","provider":"openai","lastError":null},)"
              R"("me":{"kind":"me","status":"failed","provider":"qwen","lastError":)"
              R"({"code":"provider.auth_failed","message":"authentication failed: close code 1008: bad key"}},)"
              R"("overlayVisible":true,"saveTranscript":true,"startedAtUnixMs":1700000001000,)"
              R"("lastError":{"code":"session.no_meeting",)"
              R"("message":"meeting app not found or not producing audio: pid 1"}})");
}

TEST(SessionStateJsonTest, StatusAndPhaseWords) {
    // A newly added enumerator is not picked up by itself; its word has to be added to this table,
    // and likewise for the phases below.
    const std::pair<SessionStatus, const char*> statuses[] = {
        {SessionStatus::Idle, "idle"},         {SessionStatus::Starting, "starting"}, {SessionStatus::Live, "live"},
        {SessionStatus::Paused, "paused"},     {SessionStatus::Stopping, "stopping"}, {SessionStatus::Error, "error"},
    };
    for (const auto& [s, word] : statuses) EXPECT_EQ(session_status_word(s), word);
    const std::pair<ProviderPhase, const char*> phases[] = {
        {ProviderPhase::Off, "off"},
        {ProviderPhase::Connecting, "connecting"},
        {ProviderPhase::Streaming, "streaming"},
        {ProviderPhase::Reconnecting, "reconnecting"},
        {ProviderPhase::Failed, "failed"},
    };
    for (const auto& [p, word] : phases) EXPECT_EQ(provider_phase_word(p), word);
}

// Publishing does not compare with the previously sent state: two calls give two equal events.
TEST(EnginePublishTest, PublishEmitsTheWholeStateEvenWhenUnchanged) {
    EngineFixture f;
    f.engine->publish_state();
    f.engine->publish_state();
    const auto states = f.sink->of<UiEvent::State>();
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(dump(nlohmann::ordered_json(states[0].state)), kIdleJson);
    EXPECT_EQ(f.sink->events()[0].name(), "session:state");
}

TEST(EnginePublishTest, PublishCarriesChangesMadeUnderTheStateLock) {
    EngineFixture f;
    // Changing the state under the lock emits nothing by itself; the single event counted below
    // comes from the explicit publish_state call.
    f.engine->with_state([](SessionState& s) {
        s.status = SessionStatus::Starting;
        s.them.status = ProviderPhase::Connecting;
    });
    f.engine->publish_state();
    const auto states = f.sink->of<UiEvent::State>();
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].state.status, SessionStatus::Starting);
    // Only the status of this stream was changed, so both streams must still carry their own
    // channel.
    EXPECT_EQ(states[0].state.them.kind, Channel::Them);
    EXPECT_EQ(states[0].state.me.kind, Channel::Me);
}

TEST(EngineSettingsTest, SettingsAreACopyOfWhatWasGiven) {
    Settings settings;
    settings.ui_language = "en";
    settings.polish_enabled = false;
    EngineFixture f(settings);
    EXPECT_EQ(f.engine->settings(), settings);
}

TEST(EngineSnapshotTest, WithoutASessionNoSegmentsAndEmptyMetrics) {
    EngineFixture f;
    const SessionSnapshot snap = f.engine->snapshot();
    EXPECT_EQ(snap.state, SessionState::idle(Settings::defaults()));
    EXPECT_TRUE(snap.recent_segments.empty());
    EXPECT_EQ(snap.metrics, SessionMetrics{});
    // The idle state is spliced in unchanged, so a snapshot nests the same JSON that a state event
    // serializes to.
    EXPECT_EQ(dump(nlohmann::ordered_json(snap)),
              std::string(R"({"state":)") + kIdleJson + R"(,"recentSegments":[],"metrics":)" + kEmptyMetricsJson +
                  "}");
    EXPECT_EQ(f.sink->size(), 0U);  // a snapshot emits nothing
}

TEST(EngineSnapshotTest, WithControlsMetricsComeFromTheMeters) {
    EngineFixture f;
    auto them = std::make_shared<StreamMeter>();
    auto me = std::make_shared<StreamMeter>();
    them->first_text_ms = 420;
    them->first_audio_ms = 900;
    // At 48 samples per millisecond, 72000 / 48 = 1500 ms; added to the first-audio time of 900
    // this gives the lagMs of 2400 expected below.
    them->backlog_samples = 72000;  // 1500 ms of queued speech
    them->reconnects = 2;
    them->unsent_frames = 7;
    // Zero in a meter means "not measured yet" and is reported as null, not as a time of 0 ms.
    me->first_text_ms = 0;
    me->first_audio_ms = 0;
    me->backlog_samples = 48000;  // no lag without a first-audio value
    // The piece store is null here, so a snapshot has to cope with controls that have none.
    f.engine->install_controls(SessionControls{them, me, nullptr, true});

    const auto snap = f.engine->snapshot();
    EXPECT_EQ(dump(nlohmann::ordered_json(snap.metrics)),
              R"({"them":{"firstTextMs":420,"firstAudioMs":900,"lagMs":2400,"reconnects":2,"droppedFrames":7},)"
              R"("me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}})");

    // Taking the controls removes them from the engine, so the next snapshot falls back to empty
    // metrics even though the test still holds both meters.
    ASSERT_TRUE(f.engine->take_controls().has_value());
    EXPECT_EQ(f.engine->snapshot().metrics, SessionMetrics{});
}

TEST(EngineSnapshotTest, WithControlsSegmentsAreThePieceStoresRecentOnes) {
    EngineFixture f;
    // The test keeps its own shared pointer so that it can ask the store directly at the end and
    // compare the answer with the snapshot.
    auto pieces = std::make_shared<SharedPieceStore>(f.clock, std::vector<GlossaryTerm>{});
    pieces->with([](PieceStore& s) {
        (void)s.upsert_source(Channel::Them, "item-a", "hello", std::nullopt, Language::En, Language::Zh);
        (void)s.upsert_source(Channel::Me, "item-b", "ni hao", std::nullopt, Language::Zh, Language::En);
    });
    f.engine->install_controls(
        SessionControls{std::make_shared<StreamMeter>(), std::make_shared<StreamMeter>(), pieces, false});

    const auto snap = f.engine->snapshot();
    // Stops the test before the indexing below if a segment is missing. The two are expected in
    // the order they were inserted, across both channels.
    ASSERT_EQ(snap.recent_segments.size(), 2U);
    EXPECT_EQ(snap.recent_segments[0].source_text, "hello");
    EXPECT_EQ(snap.recent_segments[1].source_text, "ni hao");
    EXPECT_EQ(snap.recent_segments, pieces->with([](PieceStore& s) { return s.recent_segments(); }));
}

// The backlog is divided before the first-audio time is added: 1 + 47/48 = 1, and one more sample
// gives 1 + 48/48 = 2.
TEST(SessionMetricsTest, LagUsesIntegerDivision) {
    StreamMeter m;
    m.first_audio_ms = 1;
    m.backlog_samples = 47;  // 0.979 ms rounds down to 0
    EXPECT_EQ(stream_metrics_from(m).lag_ms, 1U);
    m.backlog_samples = 48;
    EXPECT_EQ(stream_metrics_from(m).lag_ms, 2U);
}

// For incoming audio, speaking follows voice_active; for translated audio it follows a non-empty
// backlog. So 480 queued samples make meTranslated speak although its level is still the initial
// -100 dB, while themTranslated has a level of -30.25 but nothing queued and stays silent.
TEST(SessionMetricsTest, LevelsFromMeters) {
    StreamMeter them;
    StreamMeter me;
    // This level and -30.25 are exact in binary floating point, so they print without rounding
    // digits in the JSON.
    them.input_level_db = -12.5F;
    them.voice_active = true;
    them.output_level_db = -30.25F;
    me.backlog_samples = 480;
    const auto levels = session_levels_from(them, me);
    EXPECT_EQ(dump(nlohmann::ordered_json(levels)),
              R"({"them":{"rmsDb":-12.5,"speaking":true},"me":{"rmsDb":-100.0,"speaking":false},)"
              R"("themTranslated":{"rmsDb":-30.25,"speaking":false},"meTranslated":{"rmsDb":-100.0,"speaking":true}})");
}

}  // namespace
}  // namespace qx::engine
