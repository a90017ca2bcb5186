// Settings, credentials, permissions and the glossary reload, first against an engine
// without a session, then against a running session on the fake backend and the mock
// provider.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qx/audio/fake_backend.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "scripted_backend.hpp"
#include "session_fixture.hpp"

namespace qx::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::SessionRig;
using test::zh_en_request;

// Each test gets its own temporary directory with a new database and an engine wired to that
// store, a scripted backend, fake credentials and a recording sink. A typical test sends a
// settings document through the engine and compares the places that must agree: the returned
// value, the engine's copy, the document read back from the store and the events in the sink. No
// real session is started here; where one matters, the test sets the status by hand or installs
// just the controls it needs.
class SettingsOpsTest : public ::testing::Test {
protected:
    // The engine is built in the body because it needs the opened store, while the other members
    // are already made by their initialisers. EXPECT is used since gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    SettingsOpsTest() {
        auto opened = store::Store::open(dir.path() / "qx.db");
        EXPECT_TRUE(opened);
        store = *opened;
        // The fixture keeps its own pointers to the parts it hands over, so a test can script the
        // backend or the credentials and read the sink after the engine has used them.
        engine = std::make_shared<Engine>(
            EngineParts{.backend = backend, .store = store, .credentials = credentials, .sink = sink},
            Settings::defaults());
    }

    // Runs one engine coroutine to its end on the calling thread. ioc.run() returns when no work
    // is left, so the future is ready at get(), which also rethrows an exception from the
    // coroutine. The context is local to the call and no fixture member is touched, so several
    // threads may call this at once, as the interleaving test does.
    template <class T>
    T run(asio::awaitable<T> op) {
        asio::io_context ioc;
        auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
        ioc.run();
        return fut.get();
    }

    // Returns the id the store assigned, for comparison with a hit's term_id. If the insert fails,
    // the failure is recorded and the id is empty; ASSERT cannot be used in a function that
    // returns a value.
    std::string add_term(const std::string& source) {
        auto term = store->upsert_glossary_term(store::GlossaryTermInput{
            .source = source, .mode = GlossaryMode::KeepOriginal, .source_lang = Language::En, .target_lang = Language::Zh});
        EXPECT_TRUE(term);
        return term ? term->id : std::string();
    }

    // The hits a final "them" line gets from the piece store.
    static std::vector<GlossaryHit> hits_of(SharedPieceStore& pieces, const std::string& item, const std::string& text) {
        // The line is written and finalised inside one `with` call, and the hits are read from the
        // finalised result. For example, "用 Kubernetes 部署" gives one hit once the keep-original
        // term "Kubernetes" is loaded, and none before. Callers use a new item id for each line,
        // so an earlier finalised line plays no part.
        return pieces.with([&](PieceStore& p) {
            (void)p.upsert_target(Channel::Them, item, text, std::nullopt, Language::Zh);
            return p.finalize(Channel::Them, item, Language::Zh).glossary_hits;
        });
    }

    // Declared first so that it is destroyed last: members go in reverse order, so the fixture
    // lets go of the engine and the store before the directory that holds their database file.
    qx::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<test::ScriptedBackend> backend = std::make_shared<test::ScriptedBackend>();
    std::shared_ptr<qx::testing::FakeCredentialStore> credentials = std::make_shared<qx::testing::FakeCredentialStore>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    std::shared_ptr<Engine> engine;
};

// With no session running, the new defaults also become the published session state, so the next
// start is shown with them. Each field set here is followed to the returned value, the engine, the
// store and the events.
TEST_F(SettingsOpsTest, WhileIdleTheDefaultsArePublished) {
    Settings s = Settings::defaults();
    s.default_channels.listen = false;
    s.default_channels.speak_mode = SpeakMode::Continuous;
    s.languages = LanguagePair{Language::Ja, Language::De};
    s.save_transcripts = false;
    const auto r = engine->update_settings(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);
    EXPECT_EQ(engine->settings(), s);
    EXPECT_EQ(*store->load_settings(), s);

    // The order is part of the check: the settings are announced first and the state that follows
    // from them second. The count of two also shows that building the engine announces nothing to
    // the sink.
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].as<UiEvent::SettingsChanged>().settings, s);
    const SessionState& published = events[1].as<UiEvent::State>().state;
    EXPECT_EQ(published.channels, s.default_channels);
    EXPECT_EQ(published.languages, s.languages);
    EXPECT_FALSE(published.save_transcript);
}

// Too high a volume is lowered and not refused: 255 comes back as 100 and the update succeeds. The
// limit has to be applied before the save and the publication, or one of the four places read here
// would still hold 255.
TEST_F(SettingsOpsTest, TheDefaultOriginalVolumeIsAtMostFullVolume) {
    Settings s = Settings::defaults();
    s.default_channels.original_volume_percent = 255;
    const auto r = engine->update_settings(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->default_channels.original_volume_percent, 100);
    EXPECT_EQ(engine->settings().default_channels.original_volume_percent, 100);
    EXPECT_EQ(store->load_settings()->default_channels.original_volume_percent, 100);
    EXPECT_EQ(engine->state().channels.original_volume_percent, 100);
}

TEST_F(SettingsOpsTest, WhileASessionRunsItKeepsItsChannels) {
    // The status alone makes the engine treat a session as running; no controls are installed. The
    // new defaults are then saved and announced, but the channels and languages in the state stay
    // with the session.
    engine->with_state([](SessionState& st) { st.status = SessionStatus::Live; });
    const SessionState before = engine->state();
    Settings s = Settings::defaults();
    s.default_channels.subtitles = false;
    s.languages = LanguagePair{Language::Fr, Language::En};
    ASSERT_TRUE(engine->update_settings(s));
    const SessionState after = engine->state();
    EXPECT_EQ(after.channels, before.channels);
    EXPECT_EQ(after.languages, before.languages);
    EXPECT_EQ(engine->settings(), s);
    EXPECT_EQ(sink->of<UiEvent::SettingsChanged>().size(), 1U);
}

// The engine compares the new device with the one in its previous settings and calls the backend
// on a difference. Five updates therefore give three calls: absent to absent and the repeated
// "BuiltInSpeaker" give none, while the two new names and the final reset give one each.
TEST_F(SettingsOpsTest, ThePlaybackDeviceIsSetOnlyWhenItChanges) {
    Settings s = Settings::defaults();
    ASSERT_TRUE(engine->update_settings(s));  // absent -> absent
    EXPECT_TRUE(backend->preferred_outputs().empty());
    s.listen_output_device = "BuiltInSpeaker";
    ASSERT_TRUE(engine->update_settings(s));
    // An unrelated field changes, so this update is a different document with the same device.
    s.polish_enabled = false;
    ASSERT_TRUE(engine->update_settings(s));  // same device
    s.listen_output_device = "Headphones";
    ASSERT_TRUE(engine->update_settings(s));
    // Clearing the device is a change too, and reaches the backend as nullopt; without that call
    // the backend would stay on "Headphones".
    s.listen_output_device.reset();
    ASSERT_TRUE(engine->update_settings(s));
    EXPECT_EQ(backend->preferred_outputs(),
              (std::vector<std::optional<std::string>>{"BuiltInSpeaker", "Headphones", std::nullopt}));
}

// The NaN font scale makes the document invalid, and the same document also names a new device.
// Validation must therefore come before every side effect: if the device were set first,
// preferred_outputs() would not be empty after the refusal.
TEST_F(SettingsOpsTest, ARefusedDocumentChangesNothing) {
    Settings s = Settings::defaults();
    s.overlay.font_scale = std::nanf("");
    s.listen_output_device = "Headphones";
    const auto r = engine->update_settings(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_argument");
    EXPECT_EQ(engine->settings(), Settings::defaults());
    EXPECT_TRUE(backend->preferred_outputs().empty());
    EXPECT_EQ(sink->size(), 0U);
}

// The three writers of the settings at once: a page's whole document, a change of the
// language pair and an alert action's change of one setting. Another connection holds the
// database's write lock while they start, so that each save waits and they overlap; in
// every start order the outcome is that of the three one after another, the engine's copy
// and the stored document agree, and the last announcement carries that document.
TEST_F(SettingsOpsTest, InterleavedWritersActOneAfterAnother) {
    Settings page = Settings::defaults();
    page.overlay.font_scale = 1.5F;
    page.ui_language = "en";
    page.languages = LanguagePair{Language::Fr, Language::De};
    const LanguagePair pair{Language::Ja, Language::Ko};

    // Each writer, and its effect on the settings when it runs alone.
    struct Writer {
        // `run` goes through the engine and `effect` is the same change on a plain Settings value.
        // The two must be kept in step, since the expected outcomes are built from `effect` alone.
        std::function<void()> run;
        std::function<void(Settings&)> effect;
    };
    // The results are dropped because the test judges the final document. No alert with this id is
    // raised here; the action is still expected to change its setting. The page writer replaces
    // the whole document, so it wipes out whatever was written before it.
    const std::vector<Writer> writers = {
        {[&] { (void)run(engine->run_alert_action("alert-9", AlertAction::UseStandardVoice)); },
         [](Settings& s) { s.voice_clone_enabled = false; }},
        {[&] { (void)run(engine->set_languages(pair)); }, [&](Settings& s) { s.languages = pair; }},
        {[&] { (void)engine->update_settings(page); }, [&](Settings& s) { s = page; }},
    };
    // next_permutation visits all six orders only when it starts from the sorted one.
    std::vector<std::size_t> order = {0, 1, 2};
    // The outcomes of the six serial orders, some of them equal. With order 0, 1, 2 the page comes
    // last and the result is the page itself; with 2, 0, 1 it is the page with voice cloning off
    // and the languages Ja and Ko. A lost update would give a document outside this list, or a
    // stored copy that differs from the engine's.
    std::vector<Settings> serial;
    do {
        Settings s = Settings::defaults();
        for (std::size_t i : order) writers[i].effect(s);
        serial.push_back(s);
    } while (std::next_permutation(order.begin(), order.end()));

    order = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::Message() << "start order " << order[0] << order[1] << order[2]);
        // Each round starts from the same defaults that the serial outcomes were computed from.
        // The sink is cleared after this update, so that the three announcements counted below are
        // the writers' own.
        ASSERT_TRUE(engine->update_settings(Settings::defaults()));
        sink->clear();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        // IMMEDIATE takes the write lock now, not at the first write, so no writer can save before
        // the COMMIT below.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::vector<std::thread> threads;
        for (std::size_t i : order) {
            threads.emplace_back(writers[i].run);
            // The pause only makes an overlap likely. The checks do not depend on it, since they
            // accept the outcome of any serial order, whichever writer gets the lock first.
            std::this_thread::sleep_for(50ms);  // lets it reach its save
        }
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // All writers must have ended before the engine and the store are compared, or a save
        // still under way could make them differ.
        for (auto& t : threads) t.join();

        const Settings now = engine->settings();
        EXPECT_EQ(*store->load_settings(), now);
        EXPECT_NE(std::find(serial.begin(), serial.end(), now), serial.end()) << now.to_json();
        const auto announced = sink->of<UiEvent::SettingsChanged>();
        ASSERT_EQ(announced.size(), 3U);
        EXPECT_EQ(announced.back().settings, now);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Runs `write` and then raises `done`, in the same step as the write's end.
asio::awaitable<void> then_raise(asio::awaitable<std::expected<void, AppError>> write, std::atomic<bool>* done) {
    (void)co_await std::move(write);
    // Set before this coroutine ends, with no suspension after the write. A handler that runs
    // later on the same single thread therefore sees true exactly when the write has finished. The
    // write's own result is ignored; the caller checks the settings instead.
    done->store(true);
}

// A settings write from an engine task (a new language pair, an alert's action) waits for
// the database without holding its thread: on a one-thread context, as the application
// runs, work queued behind it (a stream's tick) runs while another connection holds the
// database's write lock, and the write completes once the lock is released.
TEST_F(SettingsOpsTest, ATaskWaitingToSaveSettingsLeavesItsThreadToOtherWork) {
    // Declared outside the loop, so they outlive every write started from them, however the engine
    // takes its arguments.
    const LanguagePair pair{Language::Ja, Language::Ko};
    const std::string alert = "alert-3";
    // `write` only creates the coroutine; an asio awaitable does not begin until it is awaited or
    // spawned. `written` tells from the settings whether the change took effect.
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::expected<void, AppError>>()> write;
        std::function<bool(const Settings&)> written;
    };
    const Case cases[] = {
        {"a new language pair", [&] { return engine->set_languages(pair); },
         [&](const Settings& s) { return s.languages == pair; }},
        {"an alert's change of a setting",
         [&] { return engine->run_alert_action(alert, AlertAction::UseStandardVoice); },
         [](const Settings& s) { return !s.voice_clone_enabled; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings start = Settings::defaults();
        // Turned on explicitly, so that the alert action has something to turn off. With it
        // already off, the check at the end would pass without any write.
        start.voice_clone_enabled = true;
        ASSERT_TRUE(engine->update_settings(start));

        asio::io_context ioc(1);
        // The context has no work yet, and without the guard run() could return before the write
        // is spawned.
        auto work = asio::make_work_guard(ioc);
        std::thread runner([&] { ioc.run(); });
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        // The lock is taken before the write is spawned, so the write cannot finish before the
        // tick has had its chance.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        std::atomic<bool> written{false};
        auto write = c.write();
        auto finished = asio::co_spawn(ioc, then_raise(std::move(write), &written), asio::use_future);
        std::promise<bool> tick;  // whether the write was still waiting when the tick ran
        // Posted after the write and served by the same single thread. If the save held that
        // thread, the tick could run only after the save had ended: it would then find `written`
        // true and report false, or not run within the wait at all.
        asio::post(ioc, [&] { tick.set_value(!written.load()); });
        auto ticked = tick.get_future();
        // The 60 seconds are a limit for a failing run, not an expected delay. The value is
        // fetched only if it is ready, so a tick that does not come cannot hang the test.
        const bool ran = ticked.wait_for(60s) == std::future_status::ready;
        const bool before_the_write = ran && ticked.get();

        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        const bool done = finished.wait_for(60s) == std::future_status::ready;
        // The guard has to go before the join, or run() would not return. `ran` and `done` are
        // checked after the join because an ASSERT leaves the test at once, and destroying a
        // joinable std::thread ends the program.
        work.reset();
        runner.join();
        ASSERT_TRUE(ran);
        EXPECT_TRUE(before_the_write) << "the tick waited for the settings write";
        ASSERT_TRUE(done);
        // Rethrows an exception that ended the write, which the wait alone would not show.
        finished.get();
        EXPECT_TRUE(c.written(engine->settings()));
        EXPECT_EQ(*store->load_settings(), engine->settings());
    }
}

// The settings update itself hides the overlay, with no further call. Of the two commands, the
// first is the show from set_overlay_visible and the second is the hide caused by the new policy;
// the count also shows that the hide is sent once.
TEST_F(SettingsOpsTest, ANewOverlayPolicyTakesEffectAtOnce) {
    engine->with_state([](SessionState& st) { st.status = SessionStatus::Live; });
    engine->set_overlay_visible(true);
    ASSERT_TRUE(engine->state().overlay_visible);
    Settings s = Settings::defaults();
    s.overlay_policy = OverlayPolicy::Never;
    ASSERT_TRUE(engine->update_settings(s));
    EXPECT_FALSE(engine->state().overlay_visible);
    const auto ui = sink->of<UiEvent::Ui>();
    ASSERT_EQ(ui.size(), 2U);
    EXPECT_EQ(ui[1].command, UiCommand(UiCommand::SetOverlayVisible{false}));
}

// The provider, the field name and the value reach the store unchanged. When the store refuses,
// its text becomes the message of an internal error, so the user can be told the store's own
// reason.
TEST_F(SettingsOpsTest, CredentialsAreSavedOrRefusedWithTheStoresText) {
    ASSERT_TRUE(engine->save_credential(ProviderKind::OpenAi, "apiKey", "sk-test"));
    EXPECT_EQ(credentials->saved(),
              (std::vector<qx::testing::FakeCredentialStore::Saved>{{ProviderKind::OpenAi, "apiKey", "sk-test"}}));
    credentials->refuse_saves("keychain locked");
    const auto r = engine->save_credential(ProviderKind::Qwen, "apiKey", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::internal("keychain locked"));
}

// The backend's answer is corrected by the active alerts: while a system audio alert is active,
// NotDetermined is reported as Denied. The pair {Granted, NotDetermined} thus becomes {Granted,
// Denied}. The last step keeps that alert active and shows that Granted is not overruled and that
// the microphone's status stays the backend's.
TEST_F(SettingsOpsTest, PermissionsReportSystemAudioDeniedWhileItsAlertIsActive) {
    using P = audio::PermissionStatus;
    backend->set_permissions({P::Granted, P::NotDetermined});
    EXPECT_EQ(engine->permissions(), (audio::PermissionPair{P::Granted, P::NotDetermined}));

    // A microphone alert does not count.
    engine->with_alerts([&](ActiveAlerts& a) {
        engine->raise_alert(a, AlertKind::PermissionMissing{audio::PermissionKind::Microphone}, AlertSeverity::Error);
    });
    EXPECT_EQ(engine->permissions().system_audio, P::NotDetermined);

    engine->with_alerts([&](ActiveAlerts& a) {
        engine->raise_alert(a, AlertKind::PermissionMissing{audio::PermissionKind::SystemAudio}, AlertSeverity::Warning);
    });
    EXPECT_EQ(engine->permissions(), (audio::PermissionPair{P::Granted, P::Denied}));

    backend->set_permissions({P::Denied, P::Granted});  // a granted state stays as it is
    EXPECT_EQ(engine->permissions(), (audio::PermissionPair{P::Denied, P::Granted}));
}

// A term is stored so that there is something to list, but with no controls installed there is no
// piece store to update and nothing is announced.
TEST_F(SettingsOpsTest, ReloadWithoutSessionOnlyLists) {
    add_term("Kubernetes");
    run(engine->reload_glossary());
    EXPECT_EQ(sink->size(), 0U);
}

TEST_F(SettingsOpsTest, ReloadReplacesTheInstalledPieceStoresTerms) {
    // Starts with no terms, so the hit found later can only come from the reload.
    auto pieces = std::make_shared<SharedPieceStore>(system_clock(), std::vector<GlossaryTerm>{});
    SessionControls c;
    // The other controls stay unset, since the reload is expected to need just the piece store.
    // The test keeps its own pointer to it and so sees the terms the engine installs.
    c.pieces = pieces;
    engine->install_controls(std::move(c));
    EXPECT_TRUE(hits_of(*pieces, "1", "用 Kubernetes 部署").empty());

    const std::string id = add_term("Kubernetes");
    run(engine->reload_glossary());
    const auto hits = hits_of(*pieces, "2", "用 Kubernetes 部署");
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].term_id, id);
}

// The term is in the database before the table is dropped, so the empty hits at the end mean that
// nothing was installed. No exception leaves the reload either: run() would rethrow it and fail
// the test.
TEST_F(SettingsOpsTest, AFailedListingIsLoggedAndChangesNothing) {
    auto pieces = std::make_shared<SharedPieceStore>(system_clock(), std::vector<GlossaryTerm>{});
    SessionControls c;
    c.pieces = pieces;
    engine->install_controls(std::move(c));
    add_term("Kubernetes");
    // Another connection takes the table away.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    // Makes the next listing fail in SQL while the engine's store is still open.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE glossary", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Created just before the reload, because it has to exist when the warning is written.
    qx::testing::LogCapture logs;
    run(engine->reload_glossary());
    const auto lines = logs.find("failed to reload glossary");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].target, "qx_engine::engine");
    EXPECT_NE(lines[0].field("error"), nullptr);
    EXPECT_TRUE(hits_of(*pieces, "1", "用 Kubernetes 部署").empty());
}

// ---------------------------------------------------------------------------------
// A running session: the fake backend (fast) and the mock provider.

class LiveSessionTest : public ::testing::Test, public SessionRig {
protected:
    // The parts come from the SessionRig base, which is complete before this body runs. They are
    // moved into the engine, so the tests work through the rig's `store` and `sink` and not
    // through `parts`.
    LiveSessionTest() { engine = std::make_shared<Engine>(std::move(parts), Settings::defaults()); }

    // A failed ASSERT returns from this helper but not from the test that called it, so callers
    // still check the controls before they use them.
    void start() {
        auto started = run(engine->start_session(zh_en_request(false)));
        ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    }

    // Waits (with a safety limit) until `pred` holds; the health task acts on its own tick.
    template <class Pred>
    static bool eventually(Pred pred) {
        // Polls for about five seconds at least: 500 rounds of 10 ms. The call after the loop
        // counts a condition that became true during the last sleep.
        for (int i = 0; i < 500; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

};

// One update, two timings: the engine's settings change within the call, while the running session
// takes up the voice setting when its health task next ticks, so only that is polled for.
TEST_F(LiveSessionTest, ASettingsChangeReachesTheSessionAtTheNextTick) {
    start();
    const auto live = engine->controls();
    ASSERT_TRUE(live && live->them_mode);
    // The starting value must be seen first. Otherwise the later wait for false could succeed
    // before the session had taken up its initial settings.
    ASSERT_TRUE(eventually([&] { return live->them_mode->borrow().clone_voice; }));  // listenOriginalVoice

    Settings s = engine->settings();
    s.listen_original_voice = false;
    s.default_channels.subtitles = false;
    ASSERT_TRUE(engine->update_settings(s));
    EXPECT_TRUE(engine->state().channels.subtitles);  // the session keeps its channels
    EXPECT_TRUE(eventually([&] { return !live->them_mode->borrow().clone_voice; }));
}

// The limit on the defaults holds for a start request as well, which brings its own channels: 255
// becomes 100 in the state. The gain is checked only against its upper bound, 1.0.
TEST_F(LiveSessionTest, AStartsOriginalVolumeIsAtMostFullVolume) {
    auto request = zh_en_request(false);
    request.channels.original_volume_percent = 255;
    auto started = run(engine->start_session(request));
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    EXPECT_EQ(engine->state().channels.original_volume_percent, 100);
    const auto live = engine->controls();
    ASSERT_TRUE(live);
    EXPECT_LE(live->gains.listen_original->load(), 1.0F);
}

TEST_F(LiveSessionTest, TheRecordedMeetingIsTheSessionsFromItsStartUntilItsStopHasStoredIt) {
    EXPECT_FALSE(engine->recorded_meeting_id());
    ASSERT_TRUE(run(engine->start_session(zh_en_request(true))));
    const auto recorded = engine->recorded_meeting_id();
    ASSERT_TRUE(recorded);
    // The id is read after the stop has completed, so its absence is checked at once and not
    // polled for.
    ASSERT_TRUE(run(engine->stop_session()));
    EXPECT_FALSE(engine->recorded_meeting_id());
}

TEST_F(LiveSessionTest, TheHealthTaskPublishesLevelsAndMetrics) {
    start();
    // Waiting for the metrics also gives the levels time to arrive, so the levels need no wait of
    // their own below.
    EXPECT_TRUE(sink->wait_until([](const auto& events) {
        std::size_t metrics = 0;
        // Adds a bool, so each metrics event counts as one. `template` is required because the
        // type of `e` depends on the lambda's auto parameter.
        for (const auto& e : events) metrics += e.template is<UiEvent::Metrics>();
        return metrics >= 1;
    }));
    // Levels flow from the first tick that finds the session's controls installed.
    EXPECT_FALSE(sink->of<UiEvent::Levels>().empty());
}

// The mode and the gain are read straight after each call with no polling, so set_paused must
// apply them itself and not leave them to the health task's tick. The argument is the status to
// move to: Paused turns the mode off and silences the translation, Live turns the mode on again.
TEST_F(LiveSessionTest, PauseAndResumeARunningSession) {
    start();
    const auto live = engine->controls();
    ASSERT_TRUE(live && live->them_mode);
    ASSERT_TRUE(engine->set_paused(SessionStatus::Paused));
    EXPECT_FALSE(live->them_mode->borrow().active);
    EXPECT_FLOAT_EQ(live->gains.listen_translated->load(), 0.0F);
    ASSERT_TRUE(engine->set_paused(SessionStatus::Live));
    EXPECT_TRUE(live->them_mode->borrow().active);
}

TEST_F(LiveSessionTest, AGlossaryEditReachesTheRunningSession) {
    start();
    const auto live = engine->controls();
    ASSERT_TRUE(live && live->pieces);
    auto term = store->upsert_glossary_term(store::GlossaryTermInput{
        .source = "Kubernetes", .mode = GlossaryMode::KeepOriginal, .source_lang = Language::En, .target_lang = Language::Zh});
    ASSERT_TRUE(term);
    run(engine->reload_glossary());
    // This is the piece store the session made at its start, not one installed by hand. The line
    // is finalised after the reload, so its hit shows that the new term reached the running
    // session without a restart.
    const auto hits = live->pieces->with([](PieceStore& p) {
        (void)p.upsert_target(Channel::Them, "edit-1", "用 Kubernetes 部署", std::nullopt, Language::Zh);
        return p.finalize(Channel::Them, "edit-1", Language::Zh).glossary_hits;
    });
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].term_id, term->id);
    // The reload took and released the lifecycle lock: the session still stops.
    EXPECT_TRUE(run(engine->stop_session()));
}

}  // namespace
}  // namespace qx::engine
