/*
 * Tests the rules that turn a session's state into gains, meter switches, usage and stream modes,
 * and the engine operations that put those rules into effect. The first part calls plan_controls,
 * apply_channel_update and overlay_visible directly with tables or small inputs. The second part
 * installs shared gain cells, meters and watch channels in an engine by hand, sets the status
 * through with_state, calls one operation and reads the outcome from the cells, the receivers and
 * the recorded events. Since with_state publishes nothing, the event counts come from the
 * operations alone.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::engine {
namespace {

using test::EngineFixture;

// ---------------------------------------------------------------------------------
// The rule, as a table: each case changes the base inputs and states the whole plan.

// Live, zh <- en, subtitles + listening + push-to-talk (not pressed), volume 20, feed
// ready, a "me" stream, both providers streaming, original voice on, cloning without consent.
ControlInputs base_inputs() {
    // ChannelState{} supplies the channel defaults listed above, so a change to those defaults
    // shifts the expected values of the whole table. Cloning is enabled but lacks consent, which
    // keeps the third flag of the me mode off until a row grants it.
    return ControlInputs{
        .languages = LanguagePair{Language::Zh, Language::En},
        .channels = ChannelState{},
        .status = SessionStatus::Live,
        .them_phase = ProviderPhase::Streaming,
        .me_phase = ProviderPhase::Streaming,
        .virtual_mic_ready = true,
        .has_me_stream = true,
        .me_backlog_samples = 0,
        .listen_original_voice = true,
        .voice_clone_enabled = true,
        .voice_clone_consented = false,
    };
}

// One row of the table. Each row states the complete plan, not just the part it is about, so a
// rule that leaks into an unrelated output fails here too.
struct PlanCase {
    const char* name;
    // Applied to a fresh copy of base_inputs, so rows do not build on one another and can be
    // reordered or removed alone.
    std::function<void(ControlInputs&)> change;
    GainValues gains;  // listen_translated, listen_original, feed_translated, feed_microphone
    MeterSwitches meters;  // them send, them play, me send, me play
    UsageMode usage;
    StreamMode them;  // active, speech, clone_voice
    // Empty means that the plan must hold no me mode at all, which is different from a mode whose
    // three flags are off.
    std::optional<StreamMode> me;
};

// The rows are positional aggregates: two swapped floats or bools still compile and silently
// change what is expected. Check new rows against the order given beside the fields of PlanCase.
const PlanCase kPlanCases[] = {
    {"base: hearing and able to speak, not talking", [](ControlInputs&) {},
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::ListeningAndSpeaking,
     {true, true, true}, StreamMode{true, true, false}},
    {"push-to-talk pressed: talking mutes the real microphone in the feed",
     [](ControlInputs& in) { in.channels.push_to_talk_pressed = true; },
     {1.0F, 0.2F, 1.0F, 0.0F}, {true, true, true, true}, UsageMode::ListeningAndSpeaking,
     {true, true, true}, StreamMode{true, true, false}},
    {"continuous speaking talks without push-to-talk",
     [](ControlInputs& in) { in.channels.speak_mode = SpeakMode::Continuous; },
     {1.0F, 0.2F, 1.0F, 0.0F}, {true, true, true, true}, UsageMode::ListeningAndSpeaking,
     {true, true, true}, StreamMode{true, true, false}},
    {"queued translated speech keeps the real microphone out of the feed",
     [](ControlInputs& in) { in.me_backlog_samples = 1; },
     {1.0F, 0.2F, 1.0F, 0.0F}, {true, true, false, true}, UsageMode::ListeningAndSpeaking,
     {true, true, true}, StreamMode{true, true, false}},
    {"microphone muted: nothing of mine reaches the feed",
     [](ControlInputs& in) {
         // Push-to-talk is pressed as well, to show that muting wins: nothing is sent, both feed
         // gains are 0, and the me mode is inactive.
         in.channels.mic_muted = true;
         in.channels.push_to_talk_pressed = true;
     },
     {1.0F, 0.2F, 0.0F, 0.0F}, {true, true, false, false}, UsageMode::Listening,
     {true, true, true}, StreamMode{false, false, false}},
    {"paused: translated outputs silent, original voice and microphone back, nothing in use",
     [](ControlInputs& in) {
         // The press is ignored while paused, so the microphone gain is 1.0 and not the 0.0 of the
         // pressed row. In the modes just the active flag drops; the speech and clone flags keep
         // the values they have while live.
         in.status = SessionStatus::Paused;
         in.channels.push_to_talk_pressed = true;
     },
     {0.0F, 1.0F, 0.0F, 1.0F}, {false, false, false, false}, UsageMode::None,
     {false, true, true}, StreamMode{false, true, false}},
    {"mine Cantonese: listening asked but no translated speech to hear",
     [](ControlInputs& in) { in.languages.mine = Language::Yue; },
     {0.0F, 1.0F, 1.0F, 1.0F}, {true, false, false, true}, UsageMode::Speaking,
     {true, false, true}, StreamMode{true, true, false}},
    {"theirs index 30: no speaking, whatever the mode",
     [](ControlInputs& in) {
         // Continuous mode would normally take the real microphone out of the feed. Without
         // translated speech for this language the feed gets the microphone at 1.0 and the
         // translation at 0.0, so the meeting still hears the user.
         in.languages.theirs = Language::El;
         in.channels.speak_mode = SpeakMode::Continuous;
     },
     {1.0F, 0.2F, 0.0F, 1.0F}, {true, true, false, false}, UsageMode::Listening,
     {true, true, true}, StreamMode{false, false, false}},
    {"feed not ready: no speaking",
     [](ControlInputs& in) {
         // A different obstacle with the same plan as the row before: the user's own voice goes
         // through, and usage falls back to listening.
         in.virtual_mic_ready = false;
         in.channels.speak_mode = SpeakMode::Continuous;
     },
     {1.0F, 0.2F, 0.0F, 1.0F}, {true, true, false, false}, UsageMode::Listening,
     {true, true, true}, StreamMode{false, false, false}},
    {"no me stream: usage from listening and subtitles only, no me mode",
     [](ControlInputs& in) { in.has_me_stream = false; },
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::Listening,
     {true, true, true}, std::nullopt},
    {"subtitles only",
     [](ControlInputs& in) {
         // The them stream still sends, because subtitles need its audio, but it plays nothing.
         // With no translated voice to hear, the original is at 1.0 and not at the 0.2 that 20
         // percent would give.
         in.channels.listen = false;
         in.channels.speak_mode = SpeakMode::Off;
     },
     {0.0F, 1.0F, 0.0F, 1.0F}, {true, false, false, false}, UsageMode::SubtitlesOnly,
     {true, true, true}, StreamMode{false, false, false}},
    {"everything off: the them stream idles",
     [](ControlInputs& in) {
         // Compared with the row before, switching subtitles off as well is what stops the them
         // stream from sending and makes its mode inactive.
         in.channels.subtitles = false;
         in.channels.listen = false;
         in.channels.speak_mode = SpeakMode::Off;
     },
     {0.0F, 1.0F, 0.0F, 1.0F}, {false, false, false, false}, UsageMode::None,
     {false, true, true}, StreamMode{false, false, false}},
    {"them failed: speaking alone counts",
     [](ControlInputs& in) { in.them_phase = ProviderPhase::Failed; },
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::Speaking,
     {true, true, true}, StreamMode{true, true, false}},
    {"me failed while listening: listening",
     [](ControlInputs& in) { in.me_phase = ProviderPhase::Failed; },
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::Listening,
     {true, true, true}, StreamMode{true, true, false}},
    {"me failed without listening: subtitles",
     [](ControlInputs& in) {
         // A failed provider changes the usage but not the gains or the meters, which go on
         // following the channels. With listening off too, subtitles are what is left in use.
         in.me_phase = ProviderPhase::Failed;
         in.channels.listen = false;
     },
     {0.0F, 1.0F, 1.0F, 1.0F}, {true, false, false, true}, UsageMode::SubtitlesOnly,
     {true, true, true}, StreamMode{true, true, false}},
    {"both failed: nothing in use",
     [](ControlInputs& in) {
         // Gains and meters equal those of the base row. Both modes turn inactive only here: in
         // the rows where one provider fails, both modes stay active.
         in.me_phase = ProviderPhase::Failed;
         in.them_phase = ProviderPhase::Failed;
     },
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::None,
     {false, true, true}, StreamMode{false, true, false}},
    {"original voice at 55 percent, voice settings flipped",
     [](ControlInputs& in) {
         // Shows that the two clone flags have separate sources. Switching listen_original_voice
         // off clears the flag of the them mode, while consent, with cloning enabled, sets the
         // flag of the me mode.
         in.channels.original_volume_percent = 55;
         in.listen_original_voice = false;
         in.voice_clone_consented = true;
     },
     {1.0F, 0.55F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::ListeningAndSpeaking,
     {true, true, false}, StreamMode{true, true, true}},
    {"cloning consented but disabled",
     [](ControlInputs& in) {
         // With the row before, this pins that the me stream needs both settings: consent alone
         // leaves its clone flag off.
         in.voice_clone_enabled = false;
         in.voice_clone_consented = true;
     },
     {1.0F, 0.2F, 1.0F, 1.0F}, {true, true, false, true}, UsageMode::ListeningAndSpeaking,
     {true, true, true}, StreamMode{true, true, false}},
};

// Runs each row through plan_controls. The trace puts the row's name into a failure, and EXPECT
// instead of ASSERT lets the remaining outputs and rows be checked after one fails.
TEST(ControlPlanTest, Table) {
    for (const auto& c : kPlanCases) {
        SCOPED_TRACE(c.name);
        ControlInputs in = base_inputs();
        c.change(in);
        const ControlPlan plan = plan_controls(in);
        // Values such as 0.55 for 55 percent have no exact float form, so gains are compared
        // within a few units in the last place. The remaining outputs must match exactly.
        EXPECT_FLOAT_EQ(plan.gains.listen_translated, c.gains.listen_translated);
        EXPECT_FLOAT_EQ(plan.gains.listen_original, c.gains.listen_original);
        EXPECT_FLOAT_EQ(plan.gains.feed_translated, c.gains.feed_translated);
        EXPECT_FLOAT_EQ(plan.gains.feed_microphone, c.gains.feed_microphone);
        EXPECT_EQ(plan.meters, c.meters);
        EXPECT_EQ(plan.usage, c.usage);
        EXPECT_EQ(plan.them_mode, c.them);
        EXPECT_EQ(plan.me_mode, c.me);
    }
}

TEST(ControlPlanTest, ChannelUpdateReplacesOnlyGivenFields) {
    // The starting values 40 and pressed differ from the defaults, so a field that was reset would
    // not pass for one that was left alone.
    ChannelState channels;
    channels.original_volume_percent = 40;
    channels.push_to_talk_pressed = true;
    apply_channel_update(channels, ChannelUpdate{.listen = false, .speak_mode = SpeakMode::Continuous});
    EXPECT_TRUE(channels.subtitles);
    EXPECT_FALSE(channels.listen);
    EXPECT_EQ(channels.speak_mode, SpeakMode::Continuous);
    EXPECT_FALSE(channels.mic_muted);
    EXPECT_TRUE(channels.push_to_talk_pressed);
    EXPECT_EQ(channels.original_volume_percent, 40);
    // The second update leaves speak_mode out, so the Continuous set by the first one must
    // survive: updates add up and do not start again from the defaults.
    apply_channel_update(channels, ChannelUpdate{.subtitles = false, .mic_muted = true});
    EXPECT_FALSE(channels.subtitles);
    EXPECT_TRUE(channels.mic_muted);
    EXPECT_EQ(channels.speak_mode, SpeakMode::Continuous);
}

// One combination of policy, window flags and session status with the visibility it must give.
struct OverlayCase {
    OverlayPolicy policy;
    OverlayFlags flags;  // main window on screen, requested, suppressed
    SessionStatus status;
    bool visible;
};

TEST(OverlayRuleTest, Table) {
    // Suppression beats both reasons to show the overlay: with Auto, {false, true, true} is hidden
    // although the main window is off screen and the overlay was requested.
    const OverlayCase cases[] = {
        // auto: shown while the main window is off screen, or when requested
        {OverlayPolicy::Auto, {true, false, false}, SessionStatus::Live, false},
        {OverlayPolicy::Auto, {false, false, false}, SessionStatus::Live, true},
        {OverlayPolicy::Auto, {false, false, false}, SessionStatus::Paused, true},
        {OverlayPolicy::Auto, {true, true, false}, SessionStatus::Live, true},
        {OverlayPolicy::Auto, {false, true, true}, SessionStatus::Live, false},
        // manual: only when requested
        {OverlayPolicy::Manual, {false, false, false}, SessionStatus::Live, false},
        {OverlayPolicy::Manual, {true, true, false}, SessionStatus::Paused, true},
        {OverlayPolicy::Manual, {true, true, true}, SessionStatus::Live, false},
        // never: not even when requested
        {OverlayPolicy::Never, {false, true, false}, SessionStatus::Live, false},
        // no live or paused session: hidden whatever else holds
        {OverlayPolicy::Auto, {false, true, false}, SessionStatus::Idle, false},
        {OverlayPolicy::Auto, {false, true, false}, SessionStatus::Starting, false},
        {OverlayPolicy::Manual, {false, true, false}, SessionStatus::Stopping, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the trace spells out the inputs of the one that failed.
        SCOPED_TRACE(::testing::Message() << overlay_policy_word(c.policy) << " on_screen="
                                          << c.flags.main_window_on_screen << " requested=" << c.flags.overlay_requested
                                          << " suppressed=" << c.flags.overlay_suppressed << " status="
                                          << session_status_word(c.status));
        EXPECT_EQ(overlay_visible(c.policy, c.flags, c.status), c.visible);
    }
}

// ---------------------------------------------------------------------------------
// The engine's operations, against a session's controls installed by hand.

class ChannelOpsTest : public ::testing::Test {
protected:
    // Installs controls the way a session build does, with or without feed and "me" stream.
    void install(bool feed_ready = true, bool me_stream = true) {
        // The meters and gain cells are shared between the test and the engine: copying gains
        // copies its pointers, so the test later reads the very cells that the engine writes.
        SessionControls c;
        c.them_meter = them_meter;
        c.me_meter = me_meter;
        c.virtual_mic_ready = feed_ready;
        c.gains = gains;
        // Starts with the value that the base row of the table expects, so a first plan with
        // default channels is no change for this receiver. The sender goes to the engine and the
        // receiver stays with the test.
        auto [them_tx, them_rx] = rt::Watch<StreamMode>::channel(StreamMode{true, true, true});
        c.them_mode = std::make_shared<rt::WatchSender<StreamMode>>(std::move(them_tx));
        them_mode.emplace(std::move(them_rx));
        if (me_stream) {
            // Starts with all flags off, unlike the them channel, so that the first plan for a
            // live session shows up as a change.
            auto [me_tx, me_rx] = rt::Watch<StreamMode>::channel(StreamMode{});
            c.me_mode = std::make_shared<rt::WatchSender<StreamMode>>(std::move(me_tx));
            me_mode.emplace(std::move(me_rx));
        }
        f.engine->install_controls(std::move(c));
    }
    void go_live() {
        // Sets the status directly, without providers or a start sequence. The gains and modes
        // follow once an operation or apply_controls runs.
        f.engine->with_state([](SessionState& s) { s.status = SessionStatus::Live; });
    }
    [[nodiscard]] std::size_t states() const { return f.sink->of<UiEvent::State>().size(); }
    // Needs at least one published State event, since back() on an empty list is undefined. Tests
    // that expect no event read engine->state() instead.
    [[nodiscard]] SessionState last_state() const { return f.sink->of<UiEvent::State>().back().state; }
    [[nodiscard]] std::size_t driver_alerts() const {
        std::size_t n = 0;
        // The bool adds 0 or 1, so alerts of other kinds are passed over and not counted.
        for (const auto& a : f.sink->of<UiEvent::AlertRaised>()) n += a.alert.kind.is<AlertKind::DriverNotInstalled>();
        return n;
    }

    EngineFixture f;
    std::shared_ptr<StreamMeter> them_meter = std::make_shared<StreamMeter>();
    std::shared_ptr<StreamMeter> me_meter = std::make_shared<StreamMeter>();
    // New cells hold 0.2 for the original voice and 1.0 for the microphone. The test of changes
    // without a session relies on both values.
    AudioControls gains;
    // Filled by install, so it must not be dereferenced before that.
    std::optional<rt::WatchReceiver<StreamMode>> them_mode;
    // Stays empty when install is told to leave out the me stream.
    std::optional<rt::WatchReceiver<StreamMode>> me_mode;
};

TEST_F(ChannelOpsTest, ListenWithCantoneseMinePublishesListenButKeepsTranslationSilent) {
    // Set before set_channel, because that call computes the plan from the state as it is then.
    f.engine->with_state([](SessionState& s) { s.languages.mine = Language::Yue; });
    install();
    go_live();
    f.engine->set_channel(ChannelUpdate{.listen = true});
    EXPECT_TRUE(last_state().channels.listen);
    // The wish to listen is published as given, but the translated voice stays at 0 and the
    // original at full volume: turning the original down would leave the user with little to hear.
    EXPECT_FLOAT_EQ(gains.listen_translated->load(), 0.0F);
    EXPECT_FLOAT_EQ(gains.listen_original->load(), 1.0F);
    EXPECT_FALSE(them_meter->play_output.load());
}

TEST_F(ChannelOpsTest, ContinuousSpeakIntoLanguageWithoutSpeechSendsNothingAndRaisesNoAlert) {
    f.engine->with_state([](SessionState& s) { s.languages.theirs = Language::El; });
    // The feed is not ready either, which would raise the driver alert for a language that has
    // speech. Zero alerts therefore shows that the language is taken into account first.
    install(/*feed_ready=*/false);
    go_live();
    f.engine->set_channel(ChannelUpdate{.speak_mode = SpeakMode::Continuous});
    EXPECT_EQ(last_state().channels.speak_mode, SpeakMode::Continuous);
    EXPECT_FALSE(me_meter->send_audio.load());
    EXPECT_FALSE(me_mode->borrow().active);
    EXPECT_EQ(driver_alerts(), 0U);
}

TEST_F(ChannelOpsTest, SpeakModeWithoutFeedRaisesDriverAlertOnlyWhileASessionRuns) {
    // The alert needs three things together: a running session, a feed that is not ready, and an
    // update that names a speak mode other than Off. The calls in this test lack one of them at a
    // time until the last, which has all three.
    f.engine->set_channel(ChannelUpdate{.speak_mode = SpeakMode::Continuous});  // no session
    EXPECT_EQ(driver_alerts(), 0U);
    EXPECT_EQ(states(), 1U);

    install(/*feed_ready=*/false);
    go_live();
    f.engine->set_channel(ChannelUpdate{.subtitles = false});  // no speak mode given
    EXPECT_EQ(driver_alerts(), 0U);
    f.engine->set_channel(ChannelUpdate{.speak_mode = SpeakMode::Off});  // not in effect
    EXPECT_EQ(driver_alerts(), 0U);
    f.engine->set_channel(ChannelUpdate{.speak_mode = SpeakMode::PushToTalk});
    EXPECT_EQ(driver_alerts(), 1U);
}

TEST_F(ChannelOpsTest, ChangesWithoutSessionArePublishedOnly) {
    // In a live session this update would move the original voice to 1.0 and the microphone to
    // 0.0. The untouched 0.2 and 1.0 below show that no plan reached the cells.
    f.engine->set_channel(ChannelUpdate{.listen = false, .mic_muted = true});
    const SessionState s = last_state();
    EXPECT_FALSE(s.channels.listen);
    EXPECT_TRUE(s.channels.mic_muted);
    // The cells keep the values they were made with.
    EXPECT_FLOAT_EQ(gains.listen_original->load(), 0.2F);
    EXPECT_FLOAT_EQ(gains.feed_microphone->load(), 1.0F);
}

TEST_F(ChannelOpsTest, OriginalVolumeIsClampedAndAlwaysPublished) {
    install();
    go_live();
    f.engine->set_original_volume(150);
    EXPECT_EQ(last_state().channels.original_volume_percent, 100);
    EXPECT_FLOAT_EQ(gains.listen_original->load(), 1.0F);
    f.engine->set_original_volume(35);
    // The percentage shows in the gain because listening is on by default; in the table's
    // subtitles-only row the original plays at 1.0 even at 20 percent.
    EXPECT_FLOAT_EQ(gains.listen_original->load(), 0.35F);
    f.engine->set_original_volume(35);
    // Three calls give three events, although the last one repeats 35. Push-to-talk, in the next
    // test, publishes just the changes.
    EXPECT_EQ(states(), 3U);
}

TEST_F(ChannelOpsTest, PushToTalkPublishesOnChangeAndFlushesOnReleaseWithSession) {
    // Without a session: a release publishes but has no stream to flush.
    f.engine->set_push_to_talk(true);
    // The repeated press is no change, so the count stays at one event.
    f.engine->set_push_to_talk(true);
    EXPECT_EQ(states(), 1U);
    f.engine->set_push_to_talk(false);
    EXPECT_EQ(states(), 2U);
    EXPECT_FALSE(me_meter->flush_requested.load());

    install();
    go_live();
    f.engine->set_push_to_talk(false);  // unchanged: nothing at all
    EXPECT_EQ(states(), 2U);
    f.engine->set_push_to_talk(true);
    EXPECT_TRUE(last_state().channels.push_to_talk_pressed);
    EXPECT_TRUE(me_meter->send_audio.load());
    EXPECT_FLOAT_EQ(gains.feed_microphone->load(), 0.0F);
    // Pressing must not ask for a flush; the request belongs to the release.
    EXPECT_FALSE(me_meter->flush_requested.load());
    f.engine->set_push_to_talk(false);
    // The release stops sending and asks for a flush in the same call. The flag stays set here
    // because no stream is running to take it.
    EXPECT_TRUE(me_meter->flush_requested.load());
    EXPECT_FALSE(me_meter->send_audio.load());
    EXPECT_FLOAT_EQ(gains.feed_microphone->load(), 1.0F);
    // Two events from before the session, then one for the press and one for the release.
    EXPECT_EQ(states(), 4U);
}

TEST_F(ChannelOpsTest, PauseSilencesAndResumeRestores) {
    install();
    go_live();
    f.engine->apply_controls();
    ASSERT_TRUE(them_mode->borrow().active);

    // Pausing goes through the same plan as the table's paused row: translated outputs go silent,
    // while the original voice and the real microphone return to full gain.
    ASSERT_TRUE(f.engine->set_paused(SessionStatus::Paused));
    EXPECT_EQ(last_state().status, SessionStatus::Paused);
    EXPECT_FALSE(them_mode->borrow().active);
    EXPECT_FALSE(me_mode->borrow().active);
    EXPECT_FALSE(them_meter->send_audio.load());
    EXPECT_FLOAT_EQ(gains.listen_translated->load(), 0.0F);
    EXPECT_FLOAT_EQ(gains.listen_original->load(), 1.0F);
    EXPECT_FLOAT_EQ(gains.feed_translated->load(), 0.0F);
    EXPECT_FLOAT_EQ(gains.feed_microphone->load(), 1.0F);

    // A change made during the pause must be kept and count on resuming. With listening off,
    // subtitles alone have to bring the them stream back to active and sending.
    f.engine->set_channel(ChannelUpdate{.listen = false});  // subtitles stay on
    ASSERT_TRUE(f.engine->set_paused(SessionStatus::Live));
    EXPECT_EQ(last_state().status, SessionStatus::Live);
    EXPECT_TRUE(them_mode->borrow().active);
    EXPECT_TRUE(them_meter->send_audio.load());
}

TEST_F(ChannelOpsTest, PauseWithoutLiveSessionFailsAndPublishesNothing) {
    // Covers pausing and resuming from each of the three statuses, six calls in all, with the same
    // error and an unchanged status each time.
    for (const SessionStatus status : {SessionStatus::Idle, SessionStatus::Starting, SessionStatus::Stopping}) {
        f.engine->with_state([&](SessionState& s) { s.status = status; });
        for (const SessionStatus target : {SessionStatus::Paused, SessionStatus::Live}) {
            const auto r = f.engine->set_paused(target);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (AppError{"session.not_running", "no session running"}));
            EXPECT_EQ(f.engine->state().status, status);
        }
    }
    EXPECT_EQ(states(), 0U);
}

TEST_F(ChannelOpsTest, StreamModesChangeOnlyWhenAFlagChanges) {
    install();
    go_live();
    f.engine->apply_controls();
    ASSERT_TRUE(me_mode->has_changed());  // {} -> {active, speech}
    (void)me_mode->borrow_and_update();
    (void)them_mode->borrow_and_update();
    // The values were marked as seen by borrow_and_update, so has_changed now reports new sends
    // only. Applying an equal plan again must not wake the streams.
    for (int i = 0; i < 3; ++i) f.engine->apply_controls();
    EXPECT_FALSE(them_mode->has_changed());
    EXPECT_FALSE(me_mode->has_changed());

    f.engine->set_original_volume(80);  // a gain, not a mode
    EXPECT_FALSE(them_mode->has_changed());
    f.engine->set_channel(ChannelUpdate{.mic_muted = true});
    EXPECT_FALSE(them_mode->has_changed());
    // Muting concerns the user's own direction: the me mode drops to all flags off and the them
    // receiver sees nothing new.
    EXPECT_TRUE(me_mode->has_changed());
    EXPECT_EQ(me_mode->borrow(), (StreamMode{false, false, false}));
}

TEST_F(ChannelOpsTest, NoMeStreamLeavesTheMeModeAlone) {
    install(/*feed_ready=*/true, /*me_stream=*/false);
    go_live();
    f.engine->set_channel(ChannelUpdate{.speak_mode = SpeakMode::Continuous});
    // The engine has to cope with controls that hold no me sender; the them mode is still planned
    // as usual.
    EXPECT_FALSE(me_mode.has_value());
    EXPECT_EQ(them_mode->borrow(), (StreamMode{true, true, true}));
    // The feed carries speech only through a "me" stream, but the gains follow the channels.
    EXPECT_FLOAT_EQ(gains.feed_translated->load(), 1.0F);
}

TEST_F(ChannelOpsTest, OverlayFollowsTheMainWindowWithPolicyAuto) {
    go_live();
    f.engine->refresh_overlay();  // main window on screen, nothing requested
    EXPECT_TRUE(f.sink->of<UiEvent::Ui>().empty());
    EXPECT_EQ(states(), 0U);

    // Changing the flag by itself shows nothing. The overlay is worked out again in
    // refresh_overlay, which sends a command and a State event just when the visibility differs
    // from the current one.
    f.engine->with_overlay_flags([](OverlayFlags& o) { o.main_window_on_screen = false; });
    f.engine->refresh_overlay();
    f.engine->refresh_overlay();  // unchanged: nothing more
    auto ui = f.sink->of<UiEvent::Ui>();
    ASSERT_EQ(ui.size(), 1U);
    EXPECT_EQ(ui[0].command, UiCommand(UiCommand::SetOverlayVisible{true}));
    EXPECT_EQ(states(), 1U);
    EXPECT_TRUE(last_state().overlay_visible);

    f.engine->with_overlay_flags([](OverlayFlags& o) { o.main_window_on_screen = true; });
    f.engine->refresh_overlay();
    ui = f.sink->of<UiEvent::Ui>();
    ASSERT_EQ(ui.size(), 2U);
    EXPECT_EQ(ui[1].command, UiCommand(UiCommand::SetOverlayVisible{false}));
    EXPECT_FALSE(last_state().overlay_visible);
}

TEST_F(ChannelOpsTest, OverlayNeverShowsWithPolicyNeverEvenWhenRequested) {
    Settings settings;
    settings.overlay_policy = OverlayPolicy::Never;
    // The policy comes from the settings an engine is built with, so this test makes its own
    // engine and leaves f alone.
    EngineFixture never(settings);
    never.engine->with_state([](SessionState& s) { s.status = SessionStatus::Live; });
    never.engine->set_overlay_visible(true);
    // The request is remembered although the policy keeps the overlay hidden, and no command goes
    // to the user interface.
    EXPECT_TRUE(never.engine->overlay_flags().overlay_requested);
    EXPECT_TRUE(never.sink->of<UiEvent::Ui>().empty());
    EXPECT_FALSE(never.engine->state().overlay_visible);
}

TEST_F(ChannelOpsTest, OverlayToggleWithPolicyManual) {
    Settings settings;
    settings.overlay_policy = OverlayPolicy::Manual;
    EngineFixture manual(settings);
    manual.engine->with_state([](SessionState& s) { s.status = SessionStatus::Paused; });
    // This would show the overlay with Auto; with Manual it must stay hidden until it is
    // requested.
    manual.engine->with_overlay_flags([](OverlayFlags& o) { o.main_window_on_screen = false; });
    manual.engine->refresh_overlay();
    EXPECT_FALSE(manual.engine->state().overlay_visible);
    manual.engine->set_overlay_visible(true);
    EXPECT_TRUE(manual.engine->state().overlay_visible);
    manual.engine->set_overlay_visible(false);
    EXPECT_FALSE(manual.engine->state().overlay_visible);
    // One command to show and one to hide: the refresh that left the overlay hidden sent none.
    EXPECT_EQ(manual.sink->of<UiEvent::Ui>().size(), 2U);
}

}  // namespace
}  // namespace qx::engine
