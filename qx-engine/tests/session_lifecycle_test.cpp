// A whole session on the fake audio backend (fast) with the mock provider: start, live
// subtitles, stop, and what the meeting record holds afterwards; and the ways a start
// or a stop is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/session_build.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_engine_meter.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "session_fixture.hpp"

namespace qx::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A backend like the fake one whose meeting capture cannot open.
class NoCaptureBackend final : public ForwardingBackend {
public:
    // What this class does not override goes to a working fake backend, so a start fails at the
    // meeting capture and nowhere earlier in the audio setup.
    NoCaptureBackend() : ForwardingBackend(audio::FakeBackend::create()) {}
    std::string debug() const override { return "NoCaptureBackend"; }
    // The capture sink is destroyed when the call returns, as nothing takes it over. The text
    // "tap" reappears at the end of the error message that the start reports.
    StreamResult open_meeting_capture(const audio::MeetingTarget&, std::unique_ptr<audio::CaptureSink>) override {
        return std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"tap"}});
    }
};

// Joins the GoogleTest base with SessionRig, whose engine, parts, store, sink and context the
// tests use directly. Both constructor arguments have defaults because TEST_F needs a default
// constructor.
struct SessionFixture : ::testing::Test, SessionRig {
    explicit SessionFixture(bool mock_allowed = true, std::shared_ptr<audio::AudioBackend> backend = nullptr)
        : SessionRig(mock_allowed, std::move(backend)) {}

    // parts is moved into the engine, so a test sets parts.meter, parts.backend or parts.options
    // before this call and calls it once.
    void make_engine() { engine = std::make_shared<Engine>(std::move(parts), Settings::defaults(), clock); }

    // Asks for a meeting record unless told otherwise; tests that look only at states or at the
    // meter pass false.
    StartSessionRequest request(bool save = true) { return zh_en_request(save); }

    std::vector<SessionStatus> status_trail() const {
        std::vector<SessionStatus> out;
        for (const auto& s : sink->of<UiEvent::State>()) {
            // State events are also published when something other than the status changes, so
            // equal neighbours are folded: Starting, Live, Live, Stopping becomes Starting, Live,
            // Stopping. The trail begins at the last sink->clear(), or at the first event if there
            // was none.
            if (out.empty() || out.back() != s.state.status) out.push_back(s.state.status);
        }
        return out;
    }
};

// The condition handed to advance_until: a final segment that has its translation. One whose
// target text is still empty does not count. It looks at all events in the sink, so segments of an
// earlier session match too unless the sink was cleared.
bool has_final(const qx::testing::RecordingEventSink::Events& events) {
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value); s && s->segment.stability == Stability::Final &&
                                                                             !s->segment.target_text.empty()) {
            return true;
        }
    }
    return false;
}

TEST_F(SessionFixture, WholeSessionIsRecordedWithSegmentsDurationSpeakersAndGlossaryHits) {
    // Stored before the start, because the start reads the glossary. The translated line checked
    // below contains 时间表, this term's target, and the session must leave at least one hit on the
    // term.
    auto term = store->upsert_glossary_term(store::GlossaryTermInput{
        .source = "schedule", .target = "时间表", .source_lang = Language::En, .target_lang = Language::Zh});
    ASSERT_TRUE(term);
    make_engine();

    auto started = run(engine->start_session(request()));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    ASSERT_TRUE(engine->state().meeting);
    EXPECT_EQ(engine->state().meeting->bundle_id, "us.zoom.xos");

    // The mock speaks every 4 s of audio; the fast backend delivers 10 s per second.
    ASSERT_TRUE(advance_until(has_final, 20s));
    // Stopping only after a final segment keeps the meeting; without one the record would be
    // dropped, as a later test shows.
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped);

    EXPECT_EQ(status_trail(), (std::vector<SessionStatus>{SessionStatus::Starting, SessionStatus::Live,
                                                          SessionStatus::Stopping, SessionStatus::Idle}));
    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1U);
    const auto& meeting = page->items[0];
    EXPECT_EQ(meeting.title, "Zoom 会议");
    // Lower bounds and not exact values, since the amount of audio heard before the stop depends
    // on timing.
    EXPECT_GT(meeting.duration_ms, 0U);
    EXPECT_GE(meeting.speaker_count, 1U);
    auto segments = store->list_segments(meeting.id);
    ASSERT_TRUE(segments);
    ASSERT_FALSE(segments->empty());
    EXPECT_EQ((*segments)[0].target_text, "先把交付时间表定下来，再谈价格。");

    auto terms = store->list_glossary();
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 1U);
    EXPECT_GE((*terms)[0].hit_count, 1);

    // The order counts: the first command opens the ended meeting's page and the last one hides
    // the overlay.
    auto navigations = sink->of<UiEvent::Ui>();
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations[0].command, UiCommand(UiCommand::Navigate{"/meetings/" + meeting.id + "/ended"}));
    EXPECT_EQ(navigations.back().command, UiCommand(UiCommand::SetOverlayVisible{false}));
    // Compares the whole state, so anything left over from the session, such as its meeting or an
    // error, fails here.
    EXPECT_EQ(engine->state(), SessionState::idle(Settings::defaults()));
}

// At the session's end each direction's losses are written in one line.
TEST_F(SessionFixture, TheSessionsEndLogsWhatEachDirectionLost) {
    qx::testing::LogCapture logs;
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request())));
    // The meters are reached through the running session's controls, so the counts have to be
    // added between start and stop; the stop then logs the totals.
    const auto controls = engine->controls();
    ASSERT_TRUE(controls && controls->them_meter && controls->me_meter);
    controls->them_meter->unsent_samples.fetch_add(123);  // as if the provider's queue had refused some
    controls->me_meter->unplayed_samples.fetch_add(456);  // and the speak queue some speech
    ASSERT_TRUE(run(engine->stop_session()));

    const auto lines = logs.find("session audio losses");
    ASSERT_EQ(lines.size(), 2U);
    std::map<std::string, const qx::testing::CapturedLine*> by_stream;
    for (const auto& line : lines) {
        EXPECT_EQ(line.target, "qx_engine::stream");
        ASSERT_NE(line.field("stream"), nullptr);
        // The map points into lines, which is const and outlives it, so the pointers stay valid.
        by_stream[*line.field("stream")] = &line;
        for (const char* field : {"unsent_samples", "unplayed_samples", "capped_frames", "underrun_frames",
                                  "backend_missed_blocks"}) {
            EXPECT_NE(line.field(field), nullptr) << field;
        }
    }
    // operator[] would insert a null pointer for a missing stream, so both keys are checked before
    // the lines are read through the map.
    ASSERT_TRUE(by_stream.contains("them") && by_stream.contains("me"));
    EXPECT_EQ(*by_stream["them"]->field("unsent_samples"), "123");
    // The 456 samples added to "me" must not appear under "them"; each line reports its own meter.
    EXPECT_EQ(*by_stream["them"]->field("unplayed_samples"), "0");
    EXPECT_EQ(*by_stream["me"]->field("unplayed_samples"), "456");
}

// The request asks for a record, but the stop follows the start at once, so no segment becomes
// final. The meeting must then be gone from the store, and with no ended page to show there is no
// Navigate either.
TEST_F(SessionFixture, SessionWithNothingFinalDropsItsMeeting) {
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request())));
    ASSERT_TRUE(run(engine->stop_session()));
    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 0U);
    for (const auto& ui : sink->of<UiEvent::Ui>()) {
        EXPECT_FALSE(std::holds_alternative<UiCommand::Navigate>(ui.command.value));
    }
}

TEST_F(SessionFixture, SecondStartWhileLiveAndStopWhileIdleAreRefused) {
    make_engine();
    auto idle_stop = run(engine->stop_session());
    ASSERT_FALSE(idle_stop);
    EXPECT_EQ(idle_stop.error(), (AppError{"session.not_running", "no session running"}));
    EXPECT_EQ(sink->size(), 0U);  // nothing published

    ASSERT_TRUE(run(engine->start_session(request(false))));
    // Marks how many State events there are just before the refused start; only those from this
    // index on are examined.
    const auto before = sink->of<UiEvent::State>().size();
    auto again = run(engine->start_session(request(false)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (AppError{"session.already_running", "a session is already running"}));
    // The running session goes on publishing (its streams connect meanwhile), but the
    // refused start publishes nothing of its own: the session never leaves Live.
    const auto states = sink->of<UiEvent::State>();
    for (std::size_t i = before; i < states.size(); ++i) {
        EXPECT_EQ(states[i].state.status, SessionStatus::Live) << i;
    }
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
}

TEST_F(SessionFixture, StartArrivingDuringAStopWaitsForTheWholeStop) {
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request(false))));
    // Drops the events of the first start, whose Starting and Live would otherwise stand in the
    // trail.
    sink->clear();
    auto stop = asio::co_spawn(ioc, engine->stop_session(), asio::use_future);
    // Waiting for the published Stopping makes sure that the stop has begun. A start that got in
    // before it would be refused because a session is already running.
    ASSERT_TRUE(sink->wait_until([](const auto& events) {
        for (const auto& e : events) {
            if (const auto* s = std::get_if<UiEvent::State>(&e.value); s && s->state.status == SessionStatus::Stopping) return true;
        }
        return false;
    }));
    // Both calls run on the context while this thread blocks on their futures, so the context has
    // to be run by another thread.
    auto start = asio::co_spawn(ioc, engine->start_session(request(false)), asio::use_future);
    ASSERT_TRUE(stop.get());
    auto restarted = start.get();
    ASSERT_TRUE(restarted) << restarted.error().message;
    // The new start came only after the stop had published idle and hidden the overlay.
    // (The live session may still publish before its stop begins; the trail is read from
    // the stop on.)
    auto trail = status_trail();
    // If Stopping were missing, find() would return the end, the whole trail would be erased and
    // the comparison below would fail.
    trail.erase(trail.begin(), std::find(trail.begin(), trail.end(), SessionStatus::Stopping));
    EXPECT_EQ(trail, (std::vector<SessionStatus>{SessionStatus::Stopping, SessionStatus::Idle, SessionStatus::Starting,
                                                 SessionStatus::Live}));
    EXPECT_TRUE(engine->controls());
}

// The routes of the ended pages the engine asked the main window to show.
std::vector<std::string> ended_pages(const qx::testing::RecordingEventSink& sink) {
    std::vector<std::string> out;
    for (const auto& ui : sink.of<UiEvent::Ui>()) {
        // Takes the route of any Navigate command, so a request for some other page shows up as
        // well and breaks the exact comparisons in the tests.
        if (const auto* to = std::get_if<UiCommand::Navigate>(&ui.command.value)) out.push_back(to->route);
    }
    return out;
}

// A stop whose meter close hangs (a product server that does not answer) still writes
// the meeting and returns to idle once the tasks are drained; the call returns when the
// close is done. A start made meanwhile does not wait for that close: it opens its own
// metered session and goes live at once, and the close names the first session only.
TEST_F(SessionFixture, AStopWritesTheMeetingWhileTheMeterCloseHangs) {
    // The test keeps its own pointer to the meter, since parts moves into the engine and the close
    // is steered from here.
    auto meter = std::make_shared<qx::testing::FakeEngineMeter>();
    parts.meter = meter;
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request())));
    ASSERT_TRUE(advance_until(has_final, 20s));

    // From here on a close begins but does not finish until release_close(). closes() counts those
    // begun, closed() those finished.
    const auto held = meter->hold_close();
    auto stop = asio::co_spawn(ioc, engine->stop_session(), asio::use_future);
    ASSERT_TRUE(qx::testing::eventually([&] { return engine->state().status == SessionStatus::Idle; }, 20s));
    // The store is read while the close still hangs, which shows that the record does not depend
    // on it.
    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1U);
    auto segments = store->list_segments(page->items[0].id);
    ASSERT_TRUE(segments);
    EXPECT_FALSE(segments->empty());
    EXPECT_EQ(ended_pages(*sink), (std::vector<std::string>{"/meetings/" + page->items[0].id + "/ended"}));
    EXPECT_EQ(meter->closes(), 1U);
    EXPECT_EQ(meter->closed(), 0U);
    // The engine is idle already, yet the caller of the stop is still waiting for the close.
    EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);

    auto start = asio::co_spawn(ioc, engine->start_session(request(false)), asio::use_future);
    ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
    auto restarted = start.get();
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    EXPECT_EQ(meter->closed(), 0U);
    const auto opens = meter->opens();
    ASSERT_EQ(opens.size(), 2U);
    // The second session was opened while no close had finished.
    EXPECT_EQ(opens[1].closed_before, 0U);
    EXPECT_NE(opens[1].session_id, opens[0].session_id);
    // closed_ids() names a session once its close has begun, so the first id is listed while
    // closed() is still 0.
    EXPECT_EQ(meter->closed_ids(), (std::vector<std::string>{opens[0].session_id}));

    meter->release_close();
    ASSERT_TRUE(stop.get());
    // The late close left the second session metered: its notices still reach the engine.
    EXPECT_TRUE(meter->send_notice(AppError{"account.signed_out", "signed out"}));
    // No stop_session() is called for the second session: the notice alone ends it, and its close
    // adds the second id.
    ASSERT_TRUE(qx::testing::eventually([&] { return engine->state().status == SessionStatus::Idle; }, 20s));
    EXPECT_EQ(meter->closed_ids(), (std::vector<std::string>{opens[0].session_id, opens[1].session_id}));
}

// A restart (a change of languages) on a product server that does not answer the end:
// the new session goes live without waiting for the old one's metered end.
TEST_F(SessionFixture, ARestartDoesNotWaitForTheOldSessionsMeteredEnd) {
    auto meter = std::make_shared<qx::testing::FakeEngineMeter>();
    parts.meter = meter;
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request(false))));
    // Held before the languages change, so that the close belonging to the restart's stop is the
    // one that hangs.
    const auto held = meter->hold_close();
    auto restart = asio::co_spawn(ioc, engine->set_languages(LanguagePair{Language::Ja, Language::En}), asio::use_future);
    ASSERT_EQ(restart.wait_for(20s), std::future_status::ready);
    auto restarted = restart.get();
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    const auto opens = meter->opens();
    ASSERT_EQ(opens.size(), 2U);
    EXPECT_EQ(meter->closes(), 1U);
    EXPECT_EQ(meter->closed(), 0U);
    EXPECT_EQ(meter->closed_ids(), (std::vector<std::string>{opens[0].session_id}));
    meter->release_close();
    // set_languages() has returned long before, so no future is left that would signal the old
    // session's close; its end is polled for.
    ASSERT_TRUE(qx::testing::eventually([&] { return meter->closed() == 1U; }, 20s));
    ASSERT_TRUE(run(engine->stop_session()));
}

// A stop that is part of a restart ends the meeting record without sending the main
// window to its ended page while the new session runs; a plain stop then shows the
// new meeting's ended page.
struct RestartCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ between the cases.
    const char* name;
    // Returns the awaitable and not its result, so the test can drive it through run() like the
    // other engine calls.
    std::function<asio::awaitable<std::expected<void, AppError>>(Engine&)> restart;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// SessionFixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
struct RestartTest : SessionFixture, ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, EndsTheMeetingWithoutShowingItsEndedPage) {
    make_engine();
    ASSERT_TRUE(run(engine->start_session(request())));
    // Gives the first session something final, so that the restart ends a meeting that is kept.
    ASSERT_TRUE(advance_until(has_final, 20s));
    auto restarted = run(GetParam().restart(*engine));
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);

    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1U);
    const std::string first = page->items[0].id;
    auto segments = store->list_segments(first);
    ASSERT_TRUE(segments);
    EXPECT_FALSE(segments->empty());
    EXPECT_EQ(ended_pages(*sink), std::vector<std::string>{});

    // Without this clear the first session's segment would satisfy has_final at once, and the
    // second session could be stopped with nothing final and lose its meeting.
    sink->clear();
    ASSERT_TRUE(advance_until(has_final, 20s));
    ASSERT_TRUE(run(engine->stop_session()));
    page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 2U);
    // No order is assumed for the list: of the two meetings, the second is the one whose id is not
    // the first's.
    const std::string second = page->items[0].id == first ? page->items[1].id : page->items[0].id;
    EXPECT_EQ(ended_pages(*sink), (std::vector<std::string>{"/meetings/" + second + "/ended"}));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartTest,
    ::testing::Values(RestartCase{"LanguageChange",
                                  [](Engine& e) {
                                      // Differs from the pair the session was started with, so the
                                      // change calls for a new session.
                                      const LanguagePair pair{Language::Ja, Language::En};
                                      return e.set_languages(pair);
                                  }},
                      RestartCase{"RestartTranslationAction",
                                  [](Engine& e) {
                                      std::string id = "alert-1";
                                      return e.run_alert_action(id, AlertAction::RestartTranslation);
                                  }}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, NoProviderForThemFailsTheStart) {
    // With the mock disallowed no provider is left for the pair. This has to be set before
    // make_engine() moves parts away.
    parts.options.mock_allowed = false;
    make_engine();
    auto r = run(engine->start_session(request()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{"provider.not_configured", "no provider configured for this language pair"}));
    const auto state = engine->state();
    EXPECT_EQ(state.status, SessionStatus::Idle);
    // The engine is back at Idle but keeps the error and one active alert, so the failure can
    // still be seen after the call has returned.
    EXPECT_EQ(state.last_error, r.error());
    EXPECT_EQ(state.them.status, ProviderPhase::Off);
    EXPECT_EQ(engine->active_alerts().size(), 1U);
    EXPECT_FALSE(engine->controls());
    auto page = store->list_meetings(10, 0, std::nullopt);
    EXPECT_EQ(page->total, 0U);
}

TEST_F(SessionFixture, AudioGraphFailureFailsTheStart) {
    parts.backend = std::make_shared<NoCaptureBackend>();
    make_engine();
    auto r = run(engine->start_session(request()));
    ASSERT_FALSE(r);
    // The message ends in the device name that NoCaptureBackend put into its error. The state
    // returns to Idle and carries the same error as the call.
    EXPECT_EQ(r.error().message, "audio device unavailable: tap");
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
    EXPECT_EQ(engine->state().last_error, r.error());
}

TEST_F(SessionFixture, GlossaryReadFailureFailsTheStart) {
    sqlite3* db = nullptr;
    // A second connection to the store's own database file. The drop has to succeed, so the table
    // must already exist, and it is gone before the start reads the glossary.
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE glossary", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    make_engine();
    auto r = run(engine->start_session(request()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "store.io");
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
}

TEST_F(SessionFixture, MeetingRecordFailurePublishesThatNothingIsSaved) {
    qx::testing::LogCapture logs;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    // The trigger makes an insert into meetings fail while the table stays readable, so what
    // breaks is the creation of the record and not the opening of the store.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER no_meetings BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    make_engine();
    auto r = run(engine->start_session(request(true)));
    // A record that cannot be created does not fail the start. Saving was requested, so
    // save_transcript must have been turned to false, both in the engine's state and in the last
    // one published.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(engine->state().save_transcript);
    EXPECT_FALSE(sink->of<UiEvent::State>().back().state.save_transcript);
    EXPECT_EQ(logs.find("failed to start the meeting record").size(), 1U);
}

TEST_F(SessionFixture, MeetingApplicationIsResolvedFromTheName) {
    make_engine();
    struct Case {
        const char* name;
        const char* bundle_id;
        const char* app_name;
        std::optional<std::int32_t> pid;
        bool in_call;
    };
    // A valid number after "pid:" is normalised: "+0042" becomes pid 42, named "pid 42" and taken
    // as in a call. An empty, a negative or a too large number (4294967296 does not fit into 32
    // bits) leaves the text as both id and name, without pid or call. Bundle ids match by exact
    // case, so "US.ZOOM.XOS" is unknown while "us.zoom.xos" finds Zoom.
    for (const Case& c : {Case{"pid:+0042", "pid:42", "pid 42", 42, true}, Case{"pid:", "pid:", "pid:", {}, false},
                          Case{"pid:-5", "pid:-5", "pid:-5", {}, false},
                          Case{"pid:4294967296", "pid:4294967296", "pid:4294967296", {}, false},
                          Case{"US.ZOOM.XOS", "US.ZOOM.XOS", "US.ZOOM.XOS", {}, false},
                          Case{"us.zoom.xos", "us.zoom.xos", "Zoom", {}, true}}) {
        auto req = request(false);
        req.meeting_bundle_id = c.name;
        ASSERT_TRUE(run(engine->start_session(req))) << c.name;
        const auto meeting = engine->state().meeting;
        ASSERT_TRUE(meeting);
        EXPECT_EQ(meeting->bundle_id, c.bundle_id) << c.name;
        EXPECT_EQ(meeting->name, c.app_name) << c.name;
        EXPECT_EQ(meeting->pid, c.pid) << c.name;
        EXPECT_EQ(meeting->in_call, c.in_call) << c.name;
        // Each round has to end its session, because a start while one is live is refused.
        ASSERT_TRUE(run(engine->stop_session()));
    }
}

TEST_F(SessionFixture, NoMeetingApplicationInACallFailsWithoutStarting) {
    auto options = audio::FakeBackend::default_options();
    options.fast = true;
    // The only application leaves in_call at its default, so it does not count as being in a call.
    options.meeting_apps = {audio::MeetingApp{.bundle_id = "a", .name = "A"}};
    parts.backend = std::make_shared<audio::FakeBackend>(options);
    make_engine();
    auto r = run(engine->start_session(request()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{"session.no_meeting", "no meeting app detected"}));
    // This refusal comes before any state is published, so not even a Starting is seen.
    EXPECT_TRUE(sink->of<UiEvent::State>().empty());
}

TEST(MeetingTitle, FollowsTheApplication) {
    struct Case {
        const char* name;
        bool browser;
        const char* title;
    };
    // The name is trimmed first, so " Chrome " gives "Chrome 网页会议" with the browser's suffix.
    // Another application gets "会议" appended, as in "Teams 会议", unless its name already says
    // meeting: "Team MEETING" matches whatever the case, and "腾讯会议" contains the Chinese word, so
    // both stay as they are.
    for (const Case& c : {Case{" Chrome ", true, "Chrome 网页会议"}, Case{"Team MEETING", false, "Team MEETING"},
                          Case{"腾讯会议", false, "腾讯会议"}, Case{"Teams", false, "Teams 会议"}}) {
        EXPECT_EQ(meeting_title(audio::MeetingApp{.bundle_id = "x", .name = c.name, .is_browser = c.browser}), c.title);
    }
}

}  // namespace
}  // namespace qx::engine::test
