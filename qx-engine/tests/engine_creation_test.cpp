// The engine's creation (backend, settings, recovery of interrupted meetings) and its
// background task on the virtual clock: meeting applications entering a call and the
// accessibility preferences.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include "qx/audio/fake_backend.hpp"
#include "qx/engine/background_task.hpp"
#include "qx/engine/engine_creation.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "scripted_backend.hpp"

namespace qx::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using audio::MeetingApp;

// The id doubles as the display name, since the tests compare bundle ids only.
MeetingApp app(const char* id, bool in_call) { return MeetingApp{.bundle_id = id, .name = id, .in_call = in_call}; }

// A store in a temporary folder, a scripted backend, and a runtime thread; the engine is
// created by the test, on the virtual clock.
class CreationTest : public ::testing::Test {
protected:
    // Opens a real database file, which the sql helper can reach through a connection of its own.
    // The thread starts last, when the members it uses have been built.
    CreationTest() {
        auto opened = store::Store::open(dir.path() / "qx.db");
        EXPECT_TRUE(opened);
        store = *opened;
        runner = std::thread([this] { ioc.run(); });
    }
    // The order matters. The engine's task needs the running thread to finish, so it is stopped
    // first; run() returns only after the work guard is released, so joining before that would
    // wait forever.
    ~CreationTest() override {
        stop_engine();
        work.reset();
        runner.join();
    }

    // Ends the engine's background task between two polls, so that no backend call is
    // still out on the blocking pool when the runtime goes away.
    void stop_engine() {
        // Makes a second call harmless: some tests stop the engine themselves and the destructor
        // calls this again.
        if (!engine) return;
        // One pending timer means that the task is asleep between polls. After the cancel, zero
        // timers shows that it has left that wait, and only then is the engine released.
        EXPECT_TRUE(qx::testing::eventually([&] { return clock.pending_timers() == 1; }, 5s));
        engine->shutdown_token().cancel();
        EXPECT_TRUE(qx::testing::eventually([&] { return clock.pending_timers() == 0; }, 5s));
        engine.reset();
    }

    void create(std::uint64_t poll_interval_ms = 2000) {
        EngineParts parts{.store = store, .sink = sink};
        parts.options.poll_interval_ms = poll_interval_ms;
        // The factory hands out the fixture's own backend, so the test can script its answers and
        // count its queries while the engine uses it. Time moves only when the test advances the
        // virtual clock.
        engine = create_engine(std::move(parts), [b = backend] { return b; }, ioc.get_executor(), clock);
    }

    // Waits until the background task has made `polls` listings and waits for its next tick.
    void settle(int polls) {
        // Both conditions are needed. The count says that the listing was made, the timer that the
        // task is asleep again; advancing the clock before the timer is set would not reach the
        // next poll. The 5 s are real time, in which the virtual clock stands still. A failed
        // ASSERT here leaves this helper, not the calling test.
        ASSERT_TRUE(qx::testing::eventually(
            [&] { return backend->app_queries() == polls && clock.pending_timers() == 1; }, 5s))
            << "listings " << backend->app_queries() << ", timers " << clock.pending_timers();
    }

    // Returns the announcements since the start of the test, in order, so the expected lists below
    // grow from step to step.
    std::vector<std::string> detected() const {
        std::vector<std::string> out;
        for (const auto& e : sink->of<UiEvent::MeetingDetected>()) out.push_back(e.app.bundle_id);
        return out;
    }

    void sql(const char* statement) {
        // A second connection to the store's file, for contents and schema changes that the store
        // has no call for in these tests: unreadable settings, triggers, a dropped table.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << statement;
        sqlite3_close(db);
    }

    // Declared first and so destroyed last, after the store whose database file lies in it.
    qx::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    rt::VirtualClock clock;
    std::shared_ptr<Engine> engine;
    // Destroyed before the engine and the clock, which is why the destructor stops the engine and
    // joins the thread explicitly. The work guard is made from it and must come after it.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread runner;
};

// ---------------------------------------------------------------------------------
// Creation.

TEST_F(CreationTest, StoredSettingsAreAdoptedAndTheirPlaybackDeviceGoesToTheBackend) {
    // Three fields are changed so that adopting the stored settings cannot be mistaken for falling
    // back to the defaults.
    Settings saved = Settings::defaults();
    saved.listen_output_device = "headphones-1";
    saved.languages = LanguagePair{Language::Ja, Language::En};
    saved.save_transcripts = false;
    ASSERT_TRUE(store->save_settings(saved));
    create();
    EXPECT_EQ(engine->settings(), saved);
    // Comparing the whole list also pins that the backend is told exactly once during creation.
    EXPECT_EQ(backend->preferred_outputs(), (std::vector<std::optional<std::string>>{"headphones-1"}));
    EXPECT_EQ(engine->state(), SessionState::idle(saved));
}

TEST_F(CreationTest, AStoredOriginalVolumeOverFullVolumeIsAdoptedAsFullVolume) {
    // An earlier version saved up to 255.
    Settings saved = Settings::defaults();
    saved.default_channels.original_volume_percent = 255;
    ASSERT_TRUE(store->save_settings(saved));
    create();
    // The limit applies to the settings the engine keeps as well as to the session state made from
    // them, so later sessions do not start from 255 again.
    EXPECT_EQ(engine->settings().default_channels.original_volume_percent, 100);
    EXPECT_EQ(engine->state().channels.original_volume_percent, 100);
}

// Settings text that is not JSON: the defaults, with the store's one warning that keeps
// the text (the next save replaces it) and nothing more from the engine.
TEST_F(CreationTest, UnreadableSettingsGiveTheDefaultsAndTheStoreSaysSo) {
    // Written behind the store's back, because save_settings would write valid JSON.
    sql("INSERT INTO settings(key, value) VALUES ('settings', 'not json')");
    ASSERT_FALSE(store->load_settings());
    // Capturing starts after the direct load_settings call, so that whatever that call logs is not
    // counted as part of the creation.
    qx::testing::LogCapture logs(log::Level::trace);
    create();
    EXPECT_EQ(engine->settings(), Settings::defaults());
    // The backend is still told once, with no device, so it gets a definite answer even when the
    // defaults are used.
    EXPECT_EQ(backend->preferred_outputs(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(engine->state(), SessionState::idle(Settings::defaults()));
    std::vector<std::string> said;
    // Collects each message that mentions settings, so a second one from the engine would make the
    // comparison fail.
    for (const auto& line : logs.lines()) {
        if (line.message.find("settings") != std::string::npos) said.push_back(line.message);
    }
    EXPECT_EQ(said, std::vector<std::string>{"stored settings are not JSON; the defaults are used"});
    const auto warned = logs.find("stored settings are not JSON; the defaults are used");
    ASSERT_EQ(warned.size(), 1U);
    ASSERT_NE(warned[0].field("text"), nullptr);
    EXPECT_EQ(*warned[0].field("text"), "not json");
}

TEST_F(CreationTest, WithoutABackendFromTheApplicationTheFakeOneIsUsed) {
    EngineParts parts{.store = store, .sink = sink};
    // A factory that is null and one that returns null must both end with the fake backend.
    engine = create_engine(std::move(parts), nullptr, ioc.get_executor(), clock);
    EXPECT_TRUE(std::dynamic_pointer_cast<audio::FakeBackend>(engine->backend()));
    // The first engine has to go before the second is made: both would set timers on the same
    // clock, and stop_engine expects to see exactly one.
    stop_engine();
    engine = create_engine(EngineParts{.store = store, .sink = sink}, [] { return nullptr; }, ioc.get_executor(), clock);
    EXPECT_TRUE(std::dynamic_pointer_cast<audio::FakeBackend>(engine->backend()));
}

TEST_F(CreationTest, MeetingsLeftLiveAreEndedFromTheirSegments) {
    struct Case {
        const char* id;
        std::int64_t started_at;
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> segments;  // start, end
        std::int64_t duration;
        std::int64_t ended_at;
    };
    // The duration is the latest point found among the segments, and the end is the start plus
    // that duration. In m-ends the ends reach 5000 and the open segment counts with its start of
    // 4000, so 1000 + 5000 = 6000. m-open has just an open segment at 7000 and ends at 8000.
    // m-negative ends at 400 and not at 350, so a negative start counts as 0. Without segments the
    // meeting ends when it started.
    const std::vector<Case> cases = {
        {"m-ends", 1000, {{0, 2000}, {3000, 5000}, {4000, std::nullopt}}, 5000, 6000},
        {"m-open", 1000, {{7000, std::nullopt}}, 7000, 8000},
        {"m-zero", 0, {{0, 900}}, 900, 900},
        {"m-negative", -50, {{0, 400}}, 400, 400},
        {"m-empty", 2000, {}, 0, 2000},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(store->insert_meeting(store::NewMeeting{.id = c.id, .title = "t", .app_name = "Zoom",
                                                            .started_at = c.started_at,
                                                            .languages = LanguagePair{Language::Zh, Language::En}}));
        int n = 0;
        for (const auto& [start, end] : c.segments) {
            // Numbered from 1 within each meeting, so that the upserts add segments and do not
            // replace one another.
            Segment s{.id = "them-" + std::to_string(++n), .stability = Stability::Final, .start_ms = start, .end_ms = end};
            ASSERT_TRUE(store->upsert_segment(c.id, s));
        }
    }
    qx::testing::LogCapture logs(log::Level::info);
    create();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    for (const Case& c : cases) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status, duration_ms, ended_at FROM meetings WHERE id = ?1", -1, &st,
                                     nullptr),
                  SQLITE_OK);
        // SQLITE_STATIC tells SQLite not to copy the text; that holds because c.id points to a
        // string literal, which outlives the statement.
        sqlite3_bind_text(st, 1, c.id, -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << c.id;
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ended") << c.id;
        EXPECT_EQ(sqlite3_column_int64(st, 1), c.duration) << c.id;
        EXPECT_EQ(sqlite3_column_int64(st, 2), c.ended_at) << c.id;
        // Finalized in each round, because sqlite3_close refuses to close a connection that still
        // has open statements.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    const auto ended = logs.find("ended meetings interrupted last time");
    ASSERT_EQ(ended.size(), 1U);
    ASSERT_TRUE(ended[0].field("meetings"));
    // One line sums up the whole recovery, and 5 is the number of cases above.
    EXPECT_EQ(*ended[0].field("meetings"), "5");
}

// Several interrupted meetings, one of which the database refuses to end: the others
// are ended one after another in the order they are listed, the refused one stays live
// and is named in a warning.
TEST_F(CreationTest, RecoveryGoesOnPastAFailureAndEndsTheMeetingsInOrder) {
    for (const char* id : {"m-1", "m-2", "m-3", "m-4", "m-5"}) {
        ASSERT_TRUE(store->insert_meeting(store::NewMeeting{.id = id, .title = "t", .app_name = "Zoom", .started_at = 1,
                                                            .languages = LanguagePair{Language::Zh, Language::En}}));
    }
    // The meetings share one start time, so the test does not assume their order but asks the
    // store, with a limit that leaves none out.
    auto listed = store->interrupted_meetings(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(listed);
    std::vector<std::string> expected;
    for (const auto& m : *listed) {
        if (m.id != "m-3") expected.push_back(m.id);
    }
    ASSERT_EQ(expected.size(), 4U);
    // The order of the ends, and a refusal in the middle.
    sql("CREATE TABLE ended_order(id TEXT)");
    // Records each meeting at the moment its status becomes ended; reading the table by rowid
    // later gives the order of the updates.
    sql("CREATE TRIGGER record_end AFTER UPDATE OF status ON meetings WHEN NEW.status = 'ended' "
        "BEGIN INSERT INTO ended_order VALUES (NEW.id); END");
    // Makes the database refuse this one update. ABORT undoes the failing statement, so the
    // meetings ended before it stay ended, and its text must turn up in the warning.
    sql("CREATE TRIGGER refuse_m3 BEFORE UPDATE OF status ON meetings WHEN NEW.id = 'm-3' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    qx::testing::LogCapture logs(log::Level::info);
    create();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    std::vector<std::string> order;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM ended_order ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) order.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status FROM meetings WHERE id = 'm-3'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "live");
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Proves two things at once: the order is the listed one, and the meetings listed after m-3
    // were still ended.
    EXPECT_EQ(order, expected);

    const auto failed = logs.find("failed to recover interrupted meetings");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    ASSERT_TRUE(failed[0].field("meeting"));
    EXPECT_EQ(*failed[0].field("meeting"), "m-3");
    ASSERT_TRUE(failed[0].field("error"));
    // Searched for and not compared whole, since the error may carry more text around SQLite's
    // message.
    EXPECT_NE(failed[0].field("error")->find("disk full"), std::string::npos);
    const auto ended = logs.find("ended meetings interrupted last time");
    ASSERT_EQ(ended.size(), 1U);
    // Counts the meetings that were really ended, 5 - 1 = 4, not those that were found.
    EXPECT_EQ(*ended[0].field("meetings"), "4");
}

TEST_F(CreationTest, AFailedRecoveryIsLoggedAndTheEngineIsCreatedAnyway) {
    ASSERT_TRUE(store->insert_meeting(store::NewMeeting{.id = "m", .title = "t", .app_name = "Zoom", .started_at = 1,
                                                        .languages = LanguagePair{Language::Zh, Language::En}}));
    // Recovery works out the end from the segments, so without their table it fails for the one
    // meeting there is.
    sql("DROP TABLE segments");
    qx::testing::LogCapture logs(log::Level::info);
    create();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(logs.contains(log::Level::warn, "qx_engine::engine", "failed to recover interrupted meetings"));
    // The summary is left out when no meeting was ended.
    EXPECT_TRUE(logs.find("ended meetings interrupted last time").empty());
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
}

// ---------------------------------------------------------------------------------
// The background task.

TEST(BackgroundPeriod, IsThePollIntervalRaisedTo250Ms) {
    // Values below the floor, 0 included, become 250; 251 is kept, so the period is raised to a
    // minimum and not rounded to a step.
    for (const auto& [asked, used] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
             {0, 250}, {100, 250}, {250, 250}, {251, 251}, {2000, 2000}}) {
        EXPECT_EQ(background_period(asked).count(), used) << asked;
    }
}

TEST(NewlyInCall, ComparesBundleIdsOfApplicationsInACall) {
    // "a" and "A" are both listed to pin that bundle ids are compared with regard to case; "b" is
    // listed but not in a call.
    const std::vector<MeetingApp> listed = {app("a", true), app("b", false), app("c", true), app("A", true)};
    EXPECT_EQ(in_call_ids(listed), (std::vector<std::string>{"a", "c", "A"}));
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> announced;
    };
    // With {"a"} before, "c" and "A" are new. An id in the earlier list that is no longer in a
    // call, such as "b", does no harm, and "C" does not stand for "c".
    for (const Case& c : {Case{{}, {"a", "c", "A"}}, Case{{"a"}, {"c", "A"}}, Case{{"a", "c", "A", "b"}, {}},
                          Case{{"C"}, {"a", "c", "A"}}}) {
        std::vector<std::string> got;
        for (const auto& a : newly_in_call(c.before, listed)) got.push_back(a.bundle_id);
        EXPECT_EQ(got, c.announced);
    }
}

TEST_F(CreationTest, PollsAtOnceThenEveryPeriodRaisedTo250Ms) {
    for (const auto& [asked, period] : std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>>{
             {100, 250ms}, {2000, 2000ms}}) {
        SCOPED_TRACE(asked);
        // The backend outlives both engines and its count goes on, so each round measures from
        // here.
        const int before = backend->app_queries();
        create(asked);
        // The first poll comes without any advance of the clock.
        settle(before + 1);
        clock.advance(period - 1ms);
        settle(before + 1);
        clock.advance(1ms);
        settle(before + 2);
        // A span of three periods at once: the missed polls run back to back.
        clock.advance(3 * period);
        // Three more listings on top of the two before, so none of the missed periods is dropped.
        settle(before + 5);
        // Cancelled, the task polls no more.
        auto still_held = engine;  // the engine lives on; the cancelled token alone ends the task
        // Cancels and lets go of the fixture's pointer, while still_held keeps the engine itself
        // alive.
        stop_engine();
        clock.advance(10 * period);
        EXPECT_EQ(backend->app_queries(), before + 5);
    }
}

TEST_F(CreationTest, AnApplicationIsAnnouncedWhenItEntersACall) {
    // The answers are changed while the task is asleep, here before creation and later after
    // settle, so each change meets exactly the next poll.
    backend->set_meeting_apps(std::vector<MeetingApp>{app("zoom", true), app("teams", false)});
    create(1000);
    settle(1);
    EXPECT_EQ(detected(), (std::vector<std::string>{"zoom"}));  // already in a call at the first poll

    // Staying in the call: nothing more.
    clock.advance(1s);
    settle(2);
    EXPECT_EQ(detected(), (std::vector<std::string>{"zoom"}));

    // Two entering between two polls: both, in the backend's order.
    backend->set_meeting_apps(std::vector<MeetingApp>{app("meet", true), app("zoom", true), app("teams", true)});
    clock.advance(1s);
    settle(3);
    // zoom was in the call at the previous poll and is not repeated, although it now stands
    // between the two new ones.
    EXPECT_EQ(detected(), (std::vector<std::string>{"zoom", "meet", "teams"}));

    // A failed listing announces nothing and keeps the last list: zoom, still in the
    // call afterwards, is not new.
    backend->set_meeting_apps(std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"x"}}));
    clock.advance(1s);
    settle(4);
    // The three applications of the last good listing are still there, which is what the next poll
    // is compared with.
    EXPECT_EQ(engine->meeting_apps().size(), 3U);
    backend->set_meeting_apps(std::vector<MeetingApp>{app("zoom", true)});
    clock.advance(1s);
    settle(5);
    EXPECT_EQ(detected().size(), 3U);

    // Leaving the call and coming back: announced again.
    backend->set_meeting_apps(std::vector<MeetingApp>{app("zoom", false)});
    clock.advance(1s);
    settle(6);
    backend->set_meeting_apps(std::vector<MeetingApp>{app("zoom", true)});
    clock.advance(1s);
    settle(7);
    // The poll that saw zoom out of the call replaced the remembered list, so its return counts as
    // entering.
    EXPECT_EQ(detected(), (std::vector<std::string>{"zoom", "meet", "teams", "zoom"}));

    // A listing by the user interface in between counts: the poll finds nothing new.
    backend->set_meeting_apps(std::vector<MeetingApp>{app("zoom", true), app("webex", true)});
    // Runs on the fixture's thread while the test waits for the result. It counts as the eighth
    // listing and takes webex into the remembered list without announcing it.
    auto listed = asio::co_spawn(ioc, engine->list_meeting_apps(), asio::use_future).get();
    ASSERT_TRUE(listed);
    clock.advance(1s);
    // Seven polls, the listing by the user interface and this poll make nine.
    settle(9);
    EXPECT_EQ(detected().size(), 4U);
}

TEST_F(CreationTest, AccessibilityIsReadEveryThirdPollAndAnnouncedWhenItChanges) {
    create(250);
    settle(1);
    EXPECT_EQ(backend->accessibility_queries(), 1);
    ASSERT_EQ(sink->of<UiEvent::Accessibility>().size(), 1U);  // the first answer is always announced
    EXPECT_EQ(sink->of<UiEvent::Accessibility>()[0].prefs, audio::AccessibilityPrefs{});

    // Polls 2 and 3 do not read them; poll 4 reads them unchanged: nothing.
    for (int poll = 2; poll <= 4; ++poll) {
        // One period at a time, settled each time, so that every poll can be told apart by its
        // number.
        clock.advance(250ms);
        settle(poll);
    }
    // Read at polls 1 and 4, so twice after four polls.
    EXPECT_EQ(backend->accessibility_queries(), 2);
    EXPECT_EQ(sink->of<UiEvent::Accessibility>().size(), 1U);

    // One flag changes: poll 7 announces all three.
    const audio::AccessibilityPrefs changed{.reduce_transparency = false, .increase_contrast = false, .reduce_motion = true};
    backend->set_accessibility(changed);
    for (int poll = 5; poll <= 7; ++poll) {
        clock.advance(250ms);
        settle(poll);
        // The change is made after poll 4 but stays unseen at polls 5 and 6, which do not read the
        // preferences.
        EXPECT_EQ(sink->of<UiEvent::Accessibility>().size(), poll < 7 ? 1U : 2U) << poll;
    }
    EXPECT_EQ(backend->accessibility_queries(), 3);
    EXPECT_EQ(sink->of<UiEvent::Accessibility>().back().prefs, changed);
}

}  // namespace
}  // namespace qx::engine::test
