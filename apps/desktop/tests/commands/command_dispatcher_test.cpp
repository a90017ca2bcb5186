/*
 * Drives the command dispatcher through its public calls: a command name, JSON arguments and a
 * window name go in, and a success flag with JSON text comes back through a callback. The fixture
 * registers a fake engine with the dispatcher and runs an io_context after a call, since task
 * commands reply from there. The fake records what it was asked, so the tests can check the effect
 * on the engine as well as the reply. Together they fix the order of work: match the name, take
 * the states, read the arguments, then run the body. Some tests replace a body with set_body to
 * see what it receives or how its failure is reported.
 */
#include "qx/desktop/commands/command_dispatcher.hpp"

#include "qx/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_stub.hpp"

namespace qx::desktop {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The engine as the small commands see it, recording what they asked.
class FakeEngine final : public test::EngineStub {
public:
    engine::SessionSnapshot snapshot() const override { return snap; }
    // Calls are stored as short texts in one list, so a test can compare kind, value and order
    // with a single vector.
    void set_push_to_talk(bool pressed) override { calls.push_back(pressed ? "ptt:true" : "ptt:false"); }
    void set_original_volume(std::uint8_t percent) override { calls.push_back("volume:" + std::to_string(percent)); }
    void set_overlay_visible(bool visible) override { calls.push_back(visible ? "overlay:true" : "overlay:false"); }
    std::vector<engine::Alert> active_alerts() const override { return alerts; }
    audio::PermissionPair permissions() override { return perms; }
    audio::AccessibilityPrefs accessibility_prefs() override { return prefs; }
    // UI commands go to their own list and leave calls untouched, which is why
    // open_system_settings expects no engine call and is checked through ui.
    void send_ui(engine::UiCommand command) override { ui.push_back(std::move(command)); }
    std::shared_ptr<store::Store> store() const override { return nullptr; }
    boost::asio::awaitable<void> reload_glossary() override { co_return; }

    // The fields are public so that a test can set what the getters return and read back what was
    // recorded.
    engine::SessionSnapshot snap;
    std::vector<engine::Alert> alerts;
    audio::PermissionPair perms;
    audio::AccessibilityPrefs prefs;
    std::vector<std::string> calls;
    std::vector<engine::UiCommand> ui;
};

// Keeps the reply as raw text, because parsing it would hide spacing and key order.
struct Reply {
    bool ok = false;
    std::string json;
};

// One request and the error text it must be refused with.
struct ErrorCase {
    const char* name;
    Json args;
    // Raw JSON text, so an error sent as a string includes its own quotes and escapes.
    std::string reply;
};

// Holds one dispatcher and one engine for each test, with only the engine state managed. Tests
// that need another state must register it themselves.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        engine_ = std::make_shared<FakeEngine>();
        dispatcher_.states().manage_engine(engine_);
    }

    // Invokes and runs any task to completion; the one reply, or none.
    std::optional<Reply> call(std::string_view name, const Json& args = Json::object()) {
        // Collected in a list and not in a single slot, so that a second reply to the same call is
        // noticed.
        std::vector<Reply> replies;
        const bool handled = dispatcher_.invoke(name, args, "main", [&](bool ok, std::string json) {
            replies.push_back({ok, std::move(json)});
        });
        // Runs until no work is left, so a task has finished before this function returns; the
        // callback refers to the local list and must not outlive it. Once run has ended for lack
        // of work the context counts as stopped, and without restart the next call's task would
        // not run.
        io_.run();
        io_.restart();
        EXPECT_LE(replies.size(), 1U);
        // An unknown name is reported by the return value alone, and the callback must stay
        // unused.
        if (!handled) {
            EXPECT_TRUE(replies.empty());
            return std::nullopt;
        }
        EXPECT_EQ(replies.size(), 1U);
        return replies.empty() ? std::nullopt : std::optional(replies.front());
    }

    void expect_errors(std::span<const ErrorCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto reply = call(c.name, c.args);
            // Leaves only this helper on failure, not the test that called it, so the checks after
            // the helper still run.
            ASSERT_TRUE(reply);
            EXPECT_FALSE(reply->ok);
            EXPECT_EQ(reply->json, c.reply);
        }
    }

    // Must be declared before the dispatcher, whose initializer takes its executor; members are
    // built in declaration order and destroyed in reverse.
    boost::asio::io_context io_;
    CommandDispatcher dispatcher_{io_.get_executor()};
    std::shared_ptr<FakeEngine> engine_;
};

TEST_F(DispatcherTest, NameMatchingIsExact) {
    for (const auto& spec : command_table()) {
        // Compares addresses, so the lookup has to return the table's own entry. The loop must
        // bind by reference, since a copy would have another address.
        EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    }
    // Each of these is close to a real name: a letter added or dropped, a space at one end, or
    // other letter case.
    for (const char* name : {"get_sessions", "Get_session_snapshot", "get_session_snapshot ", " quit_app", "quit_ap",
                             "quit_appx", "", "QUIT_APP"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(name).has_value());
    }
    EXPECT_EQ(CommandDispatcher::not_found_text("get_sessions"), "Command get_sessions not found");
    // The length of 9 takes in the zero byte after the eight letters, so a comparison that stopped
    // at the zero would wrongly match quit_app.
    EXPECT_FALSE(call(std::string_view("quit_app\0", 9)).has_value());
}

// Failures found before a body runs are replied as JSON strings.
TEST_F(DispatcherTest, ArgumentErrorsAreStrings) {
    // An absent key and a null one differ: the first says the required key is missing, the second
    // that null has the wrong type. A list of two words is written as "A or B", a longer one as
    // "one of". In the update_settings case the bad language is reported although nearly all
    // required keys are absent too.
    const ErrorCase cases[] = {
        {"set_push_to_talk", Json::object(),
         R"("invalid args `pressed` for command `set_push_to_talk`: command set_push_to_talk missing required key pressed")"},
        {"set_push_to_talk", {{"pressed", "true"}},
         R"("invalid args `pressed` for command `set_push_to_talk`: invalid type: string \"true\", expected a boolean")"},
        {"set_original_volume", {{"percent", 256}},
         R"("invalid args `percent` for command `set_original_volume`: invalid value: integer `256`, expected u8")"},
        {"set_original_volume", {{"percent", -1}},
         R"("invalid args `percent` for command `set_original_volume`: invalid value: integer `-1`, expected u8")"},
        {"set_original_volume", {{"percent", 50.5}},
         R"("invalid args `percent` for command `set_original_volume`: invalid type: floating point `50.5`, expected u8")"},
        {"open_system_settings", {{"kind", "camera"}},
         R"("invalid args `kind` for command `open_system_settings`: unknown variant `camera`, expected `microphone` or `systemAudio`")"},
        {"set_overlay_visible", {{"visible", nullptr}},
         R"("invalid args `visible` for command `set_overlay_visible`: invalid type: null, expected a boolean")"},
        {"update_settings", {{"settings", {{"languages", {{"mine", "auto"}}}}}},
         R"("invalid args `settings` for command `update_settings`: unknown variant `auto`, expected one of `zh`, `en`, `ja`, `ko`, `es`, `fr`, `de`, `pt`, `ru`, `yue`, `vi`, `th`, `id`, `ar`, `it`, `tr`, `hi`, `ms`, `nl`, `ur`, `nb`, `sv`, `da`, `he`, `fi`, `pl`, `is`, `cs`, `fil`, `fa`, `el`, `af`, `ast`, `be`, `bg`, `bn`, `bs`, `ca`, `ceb`, `et`, `gl`, `gu`, `hr`, `hu`, `jv`, `kk`, `kn`, `ky`, `lv`, `mk`, `ml`, `mr`, `pa`, `ro`, `sk`, `sl`, `sw`, `tg`, `az`, `uk`")"},
        // Task commands read their arguments in the task and reply the same way.
        {"set_languages", {{"request", {"en", "ja", "zh"}}},
         R"("invalid args `request` for command `set_languages`: invalid length 3, expected fewer elements in array")"},
        {"list_open_action_items", {{"limit", 4294967296}},
         R"("invalid args `limit` for command `list_open_action_items`: invalid value: integer `4294967296`, expected u32")"},
        {"open_account_page", {{"page", "Overview"}},
         R"("invalid args `page` for command `open_account_page`: unknown variant `Overview`, expected one of `overview`, `usage`, `devices`, `meetings`, `terms`, `privacy`")"},
        {"show_main_window", {{"route", 5}},
         R"("invalid args `route` for command `show_main_window`: invalid type: integer `5`, expected a string")"},
    };
    // States are taken before arguments, so without this the open_account_page case would report
    // the missing account and never get to its page argument.
    dispatcher_.states().manage(ManagedState::Account, std::make_shared<int>(0));
    expect_errors(cases);
    EXPECT_TRUE(engine_->calls.empty()) << "no body ran";
}

// States are taken before arguments, in the table's order.
TEST_F(DispatcherTest, MissingManagedState) {
    // Builds the expected text from the field name and the command name. The outer quotes belong
    // to it, because the reply is a JSON string.
    const auto missing = [](const char* field, const char* name) {
        return fmt::format(
            "\"state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command\"",
            field, name);
    };
    // The page value 7 would also be refused, but the reply speaks of the missing state, which
    // shows that states come first.
    const ErrorCase cases[] = {
        {"get_account", Json::object(), missing("account", "get_account")},
        {"open_account_page", {{"page", 7}}, missing("account", "open_account_page")},
        {"refresh_meeting_summary", Json::object(), missing("account", "refresh_meeting_summary")},
        {"get_update_state", Json::object(), missing("updater", "get_update_state")},
        {"install_update", Json::object(), missing("updater", "install_update")},
        {"set_tray_menu", Json::object(), missing("state", "set_tray_menu")},
    };
    expect_errors(cases);

    // The fixture's dispatcher already has an engine, so a second one with no states is needed.
    // Its reply is checked without running the io_context, so this refusal must arrive before
    // invoke returns.
    CommandDispatcher bare(io_.get_executor());
    std::string got;
    ASSERT_TRUE(bare.invoke("get_session_snapshot", Json::object(), "main", [&](bool, std::string j) { got = j; }));
    EXPECT_EQ(got, "\"state not managed for field `engine` on command `get_session_snapshot`. You must call "
                   "`.manage()` before using this command\"");
}

TEST_F(DispatcherTest, EngineCommandBodies) {
    // Microphone first, then system audio. The two differ, so a swap would show in the reply.
    engine_->perms = {audio::PermissionStatus::Granted, audio::PermissionStatus::NotDetermined};
    engine_->prefs = {true, false, true};
    struct Case {
        const char* name;
        Json args;
        const char* reply;
        const char* engine_call;  // nullptr: none
    };
    // Commands without a result reply null. The volume is passed on unchanged, even 150, since
    // only the u8 range limits it. Extra arguments are ignored, and kind is given in the one-key
    // object form of an enumeration.
    const Case cases[] = {
        {"set_original_volume", {{"percent", 150}}, "null", "volume:150"},
        {"set_original_volume", {{"percent", 255}, {"unrelated", "x"}}, "null", "volume:255"},
        {"set_push_to_talk", {{"pressed", true}}, "null", "ptt:true"},
        {"set_overlay_visible", {{"visible", false}}, "null", "overlay:false"},
        {"get_permissions", Json::object(), R"({"microphone":"granted","systemAudio":"notDetermined"})", nullptr},
        {"get_accessibility_prefs", {{"ignored", 1}},
         R"({"reduceTransparency":true,"increaseContrast":false,"reduceMotion":true})", nullptr},
        {"get_active_alerts", Json::object(), "[]", nullptr},
        {"open_system_settings", {{"kind", {{"systemAudio", nullptr}}}}, "null", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one engine, so calls left from the case before would break the
        // comparison below.
        engine_->calls.clear();
        auto reply = call(c.name, c.args);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok);
        EXPECT_EQ(reply->json, c.reply);
        if (c.engine_call) {
            EXPECT_EQ(engine_->calls, std::vector<std::string>{c.engine_call});
        } else {
            EXPECT_TRUE(engine_->calls.empty());
        }
    }
    // This list is not cleared in the loop, so a size of 1 shows that only the last case sent a UI
    // command. The systemAudio kind opens the screen capture pane.
    ASSERT_EQ(engine_->ui.size(), 1U);
    EXPECT_EQ(engine_->ui[0], engine::UiCommand(engine::UiCommand::OpenUrl{
                                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}));
    // Uses the plain word form of kind, where the table used the object form. The new entry is the
    // last of two.
    ASSERT_TRUE(call("open_system_settings", {{"kind", "microphone"}}));
    EXPECT_EQ(engine_->ui.back(), engine::UiCommand(engine::UiCommand::OpenUrl{
                                      "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}));
}

// Replies are compact and keep each record's declared key order.
TEST_F(DispatcherTest, APageThatGoesLetsGoOfThePushToTalkItHeld) {
    // The helper invokes as window main, so the dispatcher ties the held key to that window.
    call("set_push_to_talk", {{"pressed", true}});  // from "main"
    engine_->calls.clear();
    dispatcher_.page_gone("overlay");  // another window's page: nothing it held
    EXPECT_TRUE(engine_->calls.empty());
    // The dispatcher itself sends the release to the engine, as the page can no longer do so. It
    // then forgets the hold, so the second call below adds nothing.
    dispatcher_.page_gone("main");
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"ptt:false"});
    dispatcher_.page_gone("main");  // once
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"ptt:false"});

    // Released by the page itself: nothing is left to let go.
    call("set_push_to_talk", {{"pressed", true}});
    // The page's own release ends the hold. The list is cleared afterwards, so the check at the
    // end sees only what page_gone adds.
    call("set_push_to_talk", {{"pressed", false}});
    engine_->calls.clear();
    dispatcher_.page_gone("main");
    EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(DispatcherTest, RepliesAreCompactAndOrdered) {
    auto snap = call("get_session_snapshot", {{"unrelated", true}});
    ASSERT_TRUE(snap && snap->ok);
    // The ordered JSON type keeps keys in the order they were written, while the plain one would
    // sort them and the texts would differ.
    EXPECT_EQ(snap->json, json::dump(OJson(engine_->snap)));
    // The comparison above uses the same conversion for both sides and cannot notice a renamed or
    // moved key. These fixed fragments can.
    EXPECT_TRUE(snap->json.starts_with(R"({"state":{)")) << snap->json;
    EXPECT_NE(snap->json.find(R"(,"recentSegments":[],"metrics":{)"), std::string::npos) << snap->json;
    // Holds only while no string in the snapshot contains a space.
    EXPECT_EQ(snap->json.find(' '), std::string::npos);

    engine::Alert alert;
    alert.id = "alert-1";
    alert.kind = engine::AlertKind(engine::AlertKind::ScreenShareStarted{});
    alert.raised_at_unix_ms = 42;
    engine_->alerts = {alert};
    auto alerts = call("get_active_alerts");
    ASSERT_TRUE(alerts && alerts->ok);
    // Only the start and the end are fixed, so what stands between them, such as the content of
    // kind, is not checked here.
    EXPECT_TRUE(alerts->json.starts_with(R"([{"id":"alert-1","kind":)")) << alerts->json;
    EXPECT_TRUE(alerts->json.ends_with(R"("raisedAtUnixMs":42}])")) << alerts->json;
}

// A body's AppError reaches the page as {"code","message"}; a body that throws fails
// only its own call.
TEST_F(DispatcherTest, BodyFailuresAreAppErrorObjects) {
    // An error returned by a body becomes an object with code and message, unlike argument errors,
    // which are plain strings. The next two bodies cover the same for a task and for a thrown
    // exception.
    dispatcher_.set_body("quit_app", CallingThreadBody([](const CommandCall&) -> CommandResult {
                             return std::unexpected(AppError{"session.not_running", "no session"});
                         }));
    dispatcher_.set_body("stop_session", TaskBody([](const CommandCall&) -> boost::asio::awaitable<CommandResult> {
                             co_return std::unexpected(AppError{"store.io", "disk \"full\""});
                         }));
    // The text of the exception becomes the message, under the code internal.
    dispatcher_.set_body("log_ui_error", CallingThreadBody([](const CommandCall&) -> CommandResult {
                             throw std::runtime_error("boom");
                         }));
    // The quotes in disk "full" must be escaped in the reply. The last command has no body set,
    // and it gets an error reply instead of being treated as unknown. It also comes after the
    // throwing body, so the dispatcher must still answer then.
    const ErrorCase cases[] = {
        {"quit_app", Json::object(), R"({"code":"session.not_running","message":"no session"})"},
        {"stop_session", Json::object(), R"({"code":"store.io","message":"disk \"full\""})"},
        {"log_ui_error", {{"line", "x"}}, R"({"code":"internal","message":"boom"})"},
        {"get_driver_status", Json::object(),
         R"({"code":"internal","message":"command `get_driver_status` is not available"})"},
    };
    expect_errors(cases);
}

// Bodies receive the read values; a task runs only when the runtime does.
TEST_F(DispatcherTest, BodiesReceiveTypedArguments) {
    // The outer optional tells whether the body ran, the inner one whether a route was given.
    std::optional<std::optional<std::string>> route;
    dispatcher_.set_body("show_main_window", CallingThreadBody([&](const CommandCall& c) -> CommandResult {
                             route = c.arg<std::optional<std::string>>("route");
                             EXPECT_EQ(c.window, "main");
                             // An empty JSON value is null, which the page receives as the text
                             // null.
                             return OJson();
                         }));
    for (const Json& args : {Json::object(), Json{{"route", nullptr}}}) {
        // Without the reset, the second round could pass on the value left by the first.
        route.reset();
        ASSERT_TRUE(call("show_main_window", args));
        ASSERT_TRUE(route);
        EXPECT_FALSE(*route);
    }
    ASSERT_TRUE(call("show_main_window", {{"route", " /history "}}));
    // The text reaches the body unchanged, with its spaces.
    EXPECT_EQ(*route, " /history ");

    std::optional<LanguagePair> languages;
    // A coroutine made from a lambda reaches its captures through the lambda object, so the stored
    // body has to stay alive until the task ends.
    dispatcher_.set_body("set_languages", TaskBody([&](const CommandCall& c) -> boost::asio::awaitable<CommandResult> {
                             languages = c.arg<LanguagePair>("request");
                             co_return OJson();
                         }));
    std::vector<Reply> replies;
    // Calls invoke directly, because the call helper runs the io_context before it returns and
    // would hide the moment when no reply has come yet.
    ASSERT_TRUE(dispatcher_.invoke("set_languages", {{"request", {{"mine", "en"}, {"theirs", "yue"}}}}, "tray",
                                   [&](bool ok, std::string j) { replies.push_back({ok, j}); }));
    EXPECT_TRUE(replies.empty()) << "a task replies from the runtime";
    io_.run();
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].json, "null");
    // An empty optional is unequal to any value, so this also fails if the body never ran.
    EXPECT_EQ(languages, (LanguagePair{Language::En, Language::Yue}));

    // Both are refused with an exception: set_languages took a TaskBody above and gets a
    // CallingThreadBody here, and get_sessions is not a command name.
    EXPECT_THROW(dispatcher_.set_body("set_languages", CallingThreadBody{}), std::invalid_argument);
    EXPECT_THROW(dispatcher_.set_body("get_sessions", CallingThreadBody{}), std::invalid_argument);
}

}  // namespace
}  // namespace qx::desktop
