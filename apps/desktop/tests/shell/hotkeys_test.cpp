/*
 * Follows global shortcuts from their text to their effect. The binding tests call the parser and
 * the update reader directly. The service tests place a HotkeyService between a fake shortcut
 * facility and a fake engine, feed it with on_shortcut, and call run() to let the io_context
 * finish before looking at the engine. The command tests send JSON through a CommandDispatcher to
 * the same service and engine, so a single call can be checked for its reply, its registrations
 * and what was saved. Time comes from a virtual clock, so the suspension time-out needs no
 * waiting.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_stub.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/shell/hotkey_binding.hpp"
#include "qx/desktop/shell/hotkey_service.hpp"
#include "qx/providers/credential_store.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::desktop {
namespace {

using Json = nlohmann::json;
using kit::kAlt;
using kit::kControl;
using kit::kShift;
using kit::kSuper;
using kit::Shortcut;
using kit::ShortcutState;

// --- the binding grammar ------------------------------------------------------------

TEST(HotkeyBinding, Grammar) {
    struct Case {
        const char* text;
        std::optional<Shortcut> parsed;  // none: invalid
        // Whether parse_usable_binding accepts the text too. In these rows a key needs Ctrl, Alt
        // or Super: "Shift+F5", "F5" and "K" parse but are not usable.
        bool usable;
    };
    // Modifiers come first, in any order and letter case, followed by exactly one key. Aliases end
    // in one canonical form: "option+cmd+keyt" and "Alt+Super+T" give equal Shortcuts. Naming a
    // modifier twice, as in "Ctrl+Control+Alt+M", does no harm. Function keys run from F1 to F24,
    // so F0 and F25 are refused. An empty part is invalid, which rules out "Alt++T", "Alt+" and
    // "+T".
    const Case cases[] = {
        {"Alt+Super+T", Shortcut{kAlt | kSuper, "KeyT"}, true},
        {"alt + super + t", Shortcut{kAlt | kSuper, "KeyT"}, true},
        {"Super+Alt+T", Shortcut{kAlt | kSuper, "KeyT"}, true},
        {"option+cmd+keyt", Shortcut{kAlt | kSuper, "KeyT"}, true},
        {"CommandOrControl+Shift+Digit5", Shortcut{kSuper | kShift, "Digit5"}, true},
        {"Ctrl+Control+Alt+M", Shortcut{kControl | kAlt, "KeyM"}, true},
        {"Alt+Space", Shortcut{kAlt, "Space"}, true},
        {"Ctrl+\u3000F24", Shortcut{kControl, "F24"}, true},  // Unicode white space trimmed
        {"Ctrl+F25", std::nullopt, false},
        {"Ctrl+F0", std::nullopt, false},
        {"Alt+numpadplus", Shortcut{kAlt, "NumpadAdd"}, true},
        {"Alt+Num7", Shortcut{kAlt, "Numpad7"}, true},
        {"Alt+`", Shortcut{kAlt, "Backquote"}, true},
        {"Alt+\\", Shortcut{kAlt, "Backslash"}, true},
        {"Alt+Esc", Shortcut{kAlt, "Escape"}, true},
        {"Alt+PauseBreak", Shortcut{kAlt, "Pause"}, true},
        {"Alt+MediaTrackPrev", Shortcut{kAlt, "MediaTrackPrevious"}, true},
        {"Ctrl+Up", Shortcut{kControl, "ArrowUp"}, true},
        {"Shift+F5", Shortcut{kShift, "F5"}, false},
        {"F5", Shortcut{0, "F5"}, false},
        {"K", Shortcut{0, "KeyK"}, false},
        {" K", std::nullopt, false},  // a lone key is not trimmed
        {"T+Alt", std::nullopt, false},
        {"Alt++T", std::nullopt, false},
        {"Alt+", std::nullopt, false},
        {"+T", std::nullopt, false},
        {"Alt+Super", std::nullopt, false},
        {"Alt+T+U", std::nullopt, false},
        {"Alt+Plus", std::nullopt, false},
        {"Alt+Hyper+T", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_binding(c.text), c.parsed);
        EXPECT_EQ(parse_usable_binding(c.text).has_value(), c.usable);
    }
}

// An update may be an object or a two-element array. In an object the shortcut may be left out,
// which reads the same as null, but an array must hold both elements, so ["pause"] is an error.
// Unlike binding text, action names are case-sensitive: "Pause" is unknown.
TEST(HotkeyBinding, UpdateReader) {
    auto full = read_hotkey_update(Json::parse(R"({"action":"pause","shortcut":"Alt+P"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (HotkeyUpdate{HotkeyAction::Pause, "Alt+P"}));
    auto absent = read_hotkey_update(Json::parse(R"({"action":"toggleMic"})"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, (HotkeyUpdate{HotkeyAction::ToggleMic, std::nullopt}));
    EXPECT_EQ(read_hotkey_update(Json::parse(R"(["pushToTalk",null])")).value(),
              (HotkeyUpdate{HotkeyAction::PushToTalk, std::nullopt}));
    EXPECT_EQ(read_hotkey_update(Json::parse(R"(["pause"])")).error(),
              "invalid length 1, expected struct HotkeyUpdate with 2 elements");
    EXPECT_EQ(read_hotkey_update(Json::parse(R"({"shortcut":"Alt+P"})")).error(), "missing field `action`");
    EXPECT_EQ(read_hotkey_update(Json::parse(R"({"action":"Pause"})")).error(),
              "unknown variant `Pause`, expected one of `toggleSession`, `pushToTalk`, `toggleOverlay`, `pause`, "
              "`toggleMic`");
}

// --- the service --------------------------------------------------------------------

// Records what is registered; refuses the shortcuts listed in `taken`.
class FakeShortcuts final : public kit::GlobalShortcuts {
public:
    // The attempt is recorded before any refusal, so calls shows what was tried while registered
    // holds only what succeeded.
    kit::ShortcutResult register_shortcut(const Shortcut& s) override {
        calls.push_back("+" + kit::shortcut_text(s));
        if (taken.contains(kit::shortcut_text(s))) return std::unexpected(std::string("held by another program"));
        // insert reports false for a shortcut already in the set, so a second registration fails
        // instead of passing unnoticed.
        if (!registered.insert(kit::shortcut_text(s)).second) return std::unexpected(std::string("already registered"));
        return {};
    }
    kit::ShortcutResult unregister_shortcut(const Shortcut& s) override {
        calls.push_back("-" + kit::shortcut_text(s));
        if (registered.erase(kit::shortcut_text(s)) == 0) return std::unexpected(std::string("not registered"));
        return {};
    }
    // The handler is dropped; tests deliver key events by calling on_shortcut themselves.
    void set_handler(std::function<void(const Shortcut&, ShortcutState)>) override {}

    std::vector<std::string> calls;
    std::set<std::string> registered;
    // Holds the canonical text from shortcut_text, such as "Ctrl+Alt+KeyM". An entry spelled like
    // a user binding, "Ctrl+Alt+M", would never match.
    std::set<std::string> taken;
};

// Records what the service and the commands ask of the engine. The snapshot snap comes from the
// base class and no method here changes it, so a test must set the session status itself before a
// toggle; starting a session does not make it Live.
class HotkeyEngine final : public test::QuietEngine {
public:
    void set_push_to_talk(bool pressed) override { calls.push_back(pressed ? "ptt:true" : "ptt:false"); }
    void set_overlay_visible(bool visible) override { calls.push_back(visible ? "overlay:true" : "overlay:false"); }
    void send_ui(engine::UiCommand command) override { ui.push_back(std::move(command)); }

    boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> start_session(
        engine::StartSessionRequest request) override {
        started.push_back(std::move(request));
        co_return snap;
    }
    boost::asio::awaitable<std::expected<void, AppError>> stop_session() override {
        calls.push_back("stop");
        co_return std::expected<void, AppError>{};
    }
    std::expected<void, AppError> set_paused(engine::SessionStatus status) override {
        calls.push_back(status == engine::SessionStatus::Paused ? "pause" : "resume");
        // Always fails after recording, which shows that an error from pausing does not keep later
        // shortcuts from reaching the engine.
        return std::unexpected(AppError{"session.not_running", "no session"});
    }
    void set_channel(const engine::ChannelUpdate& update) override {
        // An update that leaves mic_muted out is recorded as unmuted.
        calls.push_back(update.mic_muted.value_or(false) ? "mic:muted" : "mic:unmuted");
    }
    Settings settings() const override { return saved; }
    std::expected<Settings, AppError> update_settings(Settings settings) override {
        // Counted before the refusal, so a failed save raises saves while saved keeps its old
        // value.
        ++saves;
        if (refuse_save) return std::unexpected(AppError{"store.io", "disk full"});
        saved = std::move(settings);
        return saved;
    }
    std::shared_ptr<providers::CredentialStore> credential_store() const override { return credentials; }
    std::expected<void, AppError> save_credential(ProviderKind, std::string_view, std::string_view) override {
        return std::unexpected(AppError::internal("credentials come from the account"));
    }

    Settings saved = Settings::defaults();
    bool refuse_save = false;
    int saves = 0;
    // Null until a test installs a store.
    std::shared_ptr<providers::CredentialStore> credentials;
    std::vector<std::string> calls;
    std::vector<engine::UiCommand> ui;
    std::vector<engine::StartSessionRequest> started;
};

class MandatoryUpdate final : public UpdateGate {
public:
    bool mandatory_update_pending() const override { return true; }
};

// The default bindings in parsed form. They must stay equal to what Hotkeys::defaults() parses to,
// or the presses sent below would match no entry.
const Shortcut kToggleSession{kAlt | kSuper, "KeyT"};
const Shortcut kPushToTalk{kAlt, "Space"};
const Shortcut kToggleOverlay{kAlt | kSuper, "KeyS"};
const Shortcut kPause{kAlt | kSuper, "KeyP"};
const Shortcut kToggleMic{kControl | kAlt, "KeyM"};

class HotkeyServiceTest : public ::testing::Test {
protected:
    // Each test calls this before using service_, because the gate is fixed at construction. Most
    // tests pass none; a null gate lets sessions start.
    void make(std::shared_ptr<const UpdateGate> gate = nullptr) {
        service_ = std::make_shared<HotkeyService>(facility_, engine_, std::move(gate), io_.get_executor(), clock_);
    }
    void run() { rt::run_until_idle(io_); }

    boost::asio::io_context io_;
    rt::VirtualClock clock_;
    std::shared_ptr<FakeShortcuts> facility_ = std::make_shared<FakeShortcuts>();
    std::shared_ptr<HotkeyEngine> engine_ = std::make_shared<HotkeyEngine>();
    // Declared last, so the fixture lets go of the service before the engine, the facility, the
    // clock and the io_context it was built with.
    std::shared_ptr<HotkeyService> service_;
};

TEST_F(HotkeyServiceTest, AppliesInRegistrationOrderOnce) {
    make();
    service_->apply(Hotkeys::defaults());
    // The order is toggleSession, toggleMic, pushToTalk, toggleOverlay, pause. It matters beyond
    // this check, because the first entry wins when two actions share a shortcut.
    EXPECT_EQ(facility_->calls, (std::vector<std::string>{"+Alt+Super+KeyT", "+Ctrl+Alt+KeyM", "+Alt+Space",
                                                          "+Alt+Super+KeyS", "+Alt+Super+KeyP"}));
    facility_->calls.clear();
    service_->apply(Hotkeys::defaults());
    // Applying an equal set again must not touch the facility at all.
    EXPECT_TRUE(facility_->calls.empty());

    // A changed set unregisters the old list and registers the new one.
    Hotkeys changed;
    changed.pause = "Ctrl+Alt+P";
    service_->apply(changed);
    // Five unregistrations and five registrations, though only pause differs: a changed set is
    // replaced as a whole.
    EXPECT_EQ(facility_->calls.size(), 10U);
    EXPECT_EQ(facility_->calls.back(), "+Ctrl+Alt+KeyP");
}

TEST_F(HotkeyServiceTest, UnusableBindingStaysOffAndTakenOneStaysListed) {
    testing::LogCapture logs;
    make();
    facility_->taken.insert("Ctrl+Alt+KeyM");
    Hotkeys hotkeys;
    hotkeys.pause = "Shift+P";
    service_->apply(hotkeys);
    // Of five actions, pause has no usable binding and toggleMic is refused by the facility, which
    // leaves 3 registered. Only the unusable one is missing from the entries, hence 4 there.
    EXPECT_EQ(facility_->registered.size(), 3U);
    EXPECT_EQ(service_->entries().size(), 4U);  // toggleMic is listed though refused
    auto unusable = logs.find("saved shortcut is not usable; it stays off");
    ASSERT_EQ(unusable.size(), 1U);
    EXPECT_EQ(*unusable[0].field("action"), "pause");
    EXPECT_EQ(*unusable[0].field("text"), "Shift+P");
    auto refused = logs.find("could not register global shortcut");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(*refused[0].field("action"), "toggleMic");
}

TEST_F(HotkeyServiceTest, SameShortcutTwiceTriggersTheFirstAction) {
    make();
    Hotkeys hotkeys;
    hotkeys.toggle_overlay = "Alt+Super+T";  // the same as toggleSession
    service_->apply(hotkeys);
    // The duplicate keeps its own entry even though a press can reach only one of the two actions.
    EXPECT_EQ(service_->entries().size(), 5U);
    service_->on_shortcut(kToggleSession, ShortcutState::pressed);
    run();
    EXPECT_EQ(engine_->started.size(), 1U);  // toggleSession comes first
    // An "overlay:" call here would mean that the second action had run as well.
    EXPECT_EQ(engine_->calls, std::vector<std::string>{});
}

TEST_F(HotkeyServiceTest, ShortcutsReachTheEngine) {
    make();
    service_->apply(Hotkeys::defaults());

    // Push-to-talk passes press and release; the engine ignores a repeated value.
    service_->on_shortcut(kPushToTalk, ShortcutState::pressed);
    service_->on_shortcut(kPushToTalk, ShortcutState::released);
    // Releases of the others do nothing; unknown shortcuts are ignored.
    for (const auto& s : {kToggleSession, kToggleOverlay, kPause, kToggleMic}) {
        service_->on_shortcut(s, ShortcutState::released);
    }
    service_->on_shortcut({kAlt, "KeyZ"}, ShortcutState::pressed);
    run();
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"ptt:true", "ptt:false"}));
    EXPECT_TRUE(engine_->started.empty());

    engine_->calls.clear();
    // Each toggle acts on the opposite of the snapshot: a visible overlay is hidden, an open
    // microphone is muted, and a Live session is paused by one shortcut and stopped by the other.
    engine_->snap.state.overlay_visible = true;
    engine_->snap.state.channels.mic_muted = false;
    engine_->snap.state.status = engine::SessionStatus::Live;
    service_->on_shortcut(kToggleOverlay, ShortcutState::pressed);
    service_->on_shortcut(kToggleMic, ShortcutState::pressed);
    service_->on_shortcut(kPause, ShortcutState::pressed);
    service_->on_shortcut(kToggleSession, ShortcutState::pressed);
    run();
    // "stop" after "pause" also shows that the error returned by set_paused was tolerated.
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"overlay:false", "mic:muted", "pause", "stop"}));

    // While idle the toggle starts a session from the settings, picking no meeting.
    engine_->snap.state.status = engine::SessionStatus::Idle;
    engine_->saved.save_transcripts = false;
    engine_->saved.languages = LanguagePair{Language::En, Language::Ja};
    service_->on_shortcut(kToggleSession, ShortcutState::pressed);
    run();
    ASSERT_EQ(engine_->started.size(), 1U);
    EXPECT_EQ(engine_->started[0].languages, engine_->saved.languages);
    EXPECT_FALSE(engine_->started[0].save_transcript);
    EXPECT_FALSE(engine_->started[0].meeting_bundle_id.has_value());
}

// With an update pending, the toggle must start nothing. It sends the main window to the update
// page instead and logs the refusal with its code.
TEST_F(HotkeyServiceTest, ToggleRefusedByMandatoryUpdateOpensUpdatePage) {
    testing::LogCapture logs;
    make(std::make_shared<MandatoryUpdate>());
    service_->apply(Hotkeys::defaults());
    service_->on_shortcut(kToggleSession, ShortcutState::pressed);
    run();
    EXPECT_TRUE(engine_->started.empty());
    ASSERT_EQ(engine_->ui.size(), 1U);
    EXPECT_EQ(engine_->ui[0], engine::UiCommand{engine::UiCommand::ShowMainWindow{std::string("/settings/update")}});
    auto line = logs.find("hotkey start refused: update required");
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(*line[0].field("code"), "app.update_required");
}

// A suspension ends by itself after 60 s, counted from its own start. Each change of state raises
// the generation: suspend gives 1, resume 2, suspend 3. A time-out armed in generation 1 must
// therefore not end the suspension of generation 3.
TEST_F(HotkeyServiceTest, SuspensionTimesOutPerGeneration) {
    make();
    service_->apply(Hotkeys::defaults());
    service_->set_suspended(true);
    EXPECT_TRUE(facility_->registered.empty());
    // Suspending sends a push-to-talk release even though nothing was pressed, so a key held at
    // that moment cannot leave the engine talking.
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"ptt:false"});
    EXPECT_EQ(service_->generation(), 1U);
    service_->set_suspended(true);  // no change: same generation
    EXPECT_EQ(service_->generation(), 1U);

    clock_.advance(io_, std::chrono::seconds(10));
    service_->set_suspended(false);
    EXPECT_EQ(facility_->registered.size(), 5U);
    clock_.advance(io_, std::chrono::seconds(20));
    service_->set_suspended(true);  // at 30 s; generation 3

    // While suspended a changed binding only changes the list.
    facility_->calls.clear();
    Hotkeys changed;
    changed.pause = "Ctrl+Alt+P";
    service_->apply(changed);
    EXPECT_TRUE(facility_->calls.empty());

    // The first suspension began at 0 s and would run out now. The second began at 30 s and runs
    // out at 90 s.
    clock_.advance(io_, std::chrono::seconds(30));  // 60 s: the first time-out is stale
    EXPECT_TRUE(service_->suspended());
    clock_.advance(io_, std::chrono::seconds(29));
    EXPECT_TRUE(service_->suspended());
    clock_.advance(io_, std::chrono::seconds(1));  // 60 s after the second suspension
    EXPECT_FALSE(service_->suspended());
    // The time-out registers the list as it stands now, so the binding changed during the
    // suspension appears and the old Alt+Super+KeyP does not.
    EXPECT_EQ(facility_->registered,
              (std::set<std::string>{"Alt+Super+KeyT", "Ctrl+Alt+KeyM", "Alt+Space", "Alt+Super+KeyS",
                                     "Ctrl+Alt+KeyP"}));
}

// --- the commands -------------------------------------------------------------------

class FakeCredentials final : public providers::CredentialStore {
public:
    // Seed has one field and is still expected to be reported as not configured, so a non-empty
    // map is not enough. Gemini falls to the default and has no fields at all.
    providers::ProviderCredentials credentials(ProviderKind kind) const override {
        switch (kind) {
            case ProviderKind::OpenAi: return providers::ProviderCredentials(providers::ProviderCredentials::Map{{"apiKey", "k"}});
            case ProviderKind::Qwen: return providers::ProviderCredentials(providers::ProviderCredentials::Map{{"managed", "1"}});
            case ProviderKind::Seed: return providers::ProviderCredentials(providers::ProviderCredentials::Map{{"appId", "a"}});
            default: return {};
        }
    }
    std::optional<providers::CredentialSource> credential_source(ProviderKind kind) const override {
        if (kind == ProviderKind::OpenAi) return providers::CredentialSource::Env;
        if (kind == ProviderKind::Qwen) return providers::CredentialSource::Account;
        return std::nullopt;
    }
    // Succeeds, unlike the engine's method of the same name. The error expected from
    // save_provider_credential can therefore come only from the engine.
    std::expected<void, std::string> save_credential(ProviderKind, std::string_view, std::string_view) override {
        return {};
    }
};

class SettingsCommandsTest : public HotkeyServiceTest {
protected:
    // Registers the default hotkeys first and then clears the record, so calls holds only what the
    // commands under test cause.
    SettingsCommandsTest() {
        make();
        dispatcher_.states().manage_engine(engine_);
        dispatcher_.states().manage_hotkeys(service_);
        service_->apply(engine_->saved.hotkeys);
        facility_->calls.clear();
    }

    // The reply is written into a local by reference and returned at once without running io_. The
    // callback must therefore have run by the time invoke returns; otherwise the pair stays at
    // false and an empty string.
    std::pair<bool, std::string> call(std::string_view name, const Json& args) {
        std::pair<bool, std::string> out;
        EXPECT_TRUE(dispatcher_.invoke(name, args, "main", [&](bool ok, std::string json) { out = {ok, json}; }));
        return out;
    }
    std::pair<bool, std::string> set_hotkey(const Json& request) { return call("set_hotkey", {{"request", request}}); }
    // Replies are compared as text, so the keys must come out in the order the dispatcher writes
    // them, code before message.
    static std::string error(std::string_view code, std::string_view message) {
        return nlohmann::ordered_json{{"code", code}, {"message", message}}.dump();
    }

    CommandDispatcher dispatcher_{io_.get_executor()};
};

TEST_F(SettingsCommandsTest, SetHotkeyRefusals) {
    facility_->taken.insert("Ctrl+Alt+KeyX");
    struct Case {
        Json request;
        std::string reply;
    };
    // Duplicates are found by the parsed shortcut, not the spelling: "Super+Alt+T" collides with
    // toggleSession's "Alt+Super+T". The invalid and duplicate errors carry the text as the user
    // wrote it, while "hotkey.taken" carries the facility's own reason.
    const Case cases[] = {
        {{{"action", "pause"}, {"shortcut", "Shift+K"}}, error("hotkey.invalid", "Shift+K")},
        {{{"action", "pause"}, {"shortcut", "K"}}, error("hotkey.invalid", "K")},
        {{{"action", "pause"}, {"shortcut", "Alt+Super"}}, error("hotkey.invalid", "Alt+Super")},
        {{{"action", "toggleOverlay"}, {"shortcut", "Super+Alt+T"}}, error("hotkey.duplicate", "Super+Alt+T")},
        {{{"action", "pause"}, {"shortcut", "Ctrl+Alt+X"}}, error("hotkey.taken", "held by another program")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        EXPECT_EQ(set_hotkey(c.request), std::make_pair(false, c.reply));
    }
    // The refused registration put the old shortcut back; nothing was saved.
    EXPECT_TRUE(facility_->registered.contains("Alt+Super+KeyP"));
    EXPECT_EQ(service_->view(HotkeyAction::Pause).registered, kPause);
    EXPECT_EQ(engine_->saves, 0);

    auto wrong_case = set_hotkey({{"action", "Pause"}});
    EXPECT_FALSE(wrong_case.first);
    // A bad action name fails while the arguments are read, before the command runs, so the reply
    // is a plain JSON string and not an object with a code.
    EXPECT_TRUE(wrong_case.second.starts_with("\"invalid args `request`")) << wrong_case.second;
}

TEST_F(SettingsCommandsTest, SetHotkeyRegistersAndSaves) {
    auto moved = set_hotkey({{"action", "pause"}, {"shortcut", "ctrl+alt+p"}});
    ASSERT_TRUE(moved.first) << moved.second;
    // Only the shortcut that moves is touched, old one out before new one in. Applying a whole
    // changed set would make ten calls.
    EXPECT_EQ(facility_->calls, (std::vector<std::string>{"-Alt+Super+KeyP", "+Ctrl+Alt+KeyP"}));
    EXPECT_EQ(engine_->saved.hotkeys.pause, "ctrl+alt+p");  // saved as written
    EXPECT_EQ(Json::parse(moved.second)["hotkeys"]["pause"], "ctrl+alt+p");

    // Null restores the default; the same shortcut written differently only saves.
    facility_->calls.clear();
    auto restored = set_hotkey({{"action", "pause"}, {"shortcut", nullptr}});
    ASSERT_TRUE(restored.first);
    EXPECT_EQ(Json::parse(restored.second)["hotkeys"]["pause"], "Alt+Super+P");
    EXPECT_TRUE(facility_->registered.contains("Alt+Super+KeyP"));
    facility_->calls.clear();
    ASSERT_TRUE(set_hotkey({{"action", "pause"}, {"shortcut", "super+alt+P"}}).first);
    // "super+alt+P" parses to the shortcut already registered, so there is nothing to exchange at
    // the facility, yet the new spelling is saved.
    EXPECT_TRUE(facility_->calls.empty());
    EXPECT_EQ(engine_->saved.hotkeys.pause, "super+alt+P");

    // A failed save keeps the new registration; the engine keeps its settings.
    engine_->refuse_save = true;
    // set_hotkey registers before it saves. When the save fails the two disagree: KeyN is
    // registered while the settings still say "Ctrl+Alt+M".
    EXPECT_EQ(set_hotkey({{"action", "toggleMic"}, {"shortcut", "Ctrl+Alt+N"}}),
              std::make_pair(false, error("store.io", "disk full")));
    EXPECT_EQ(service_->view(HotkeyAction::ToggleMic).registered, (Shortcut{kControl | kAlt, "KeyN"}));
    EXPECT_EQ(engine_->saved.hotkeys.toggle_mic, "Ctrl+Alt+M");
}

TEST_F(SettingsCommandsTest, SetHotkeyWhileSuspended) {
    // A command without a result answers with the JSON text null.
    EXPECT_EQ(call("suspend_hotkeys", {{"suspended", true}}), std::make_pair(true, std::string("null")));
    facility_->taken.insert("Ctrl+Alt+KeyX");
    // Even while suspended the new shortcut is tried at the facility, so the user learns at once
    // that another program holds it.
    EXPECT_EQ(set_hotkey({{"action", "pause"}, {"shortcut", "Ctrl+Alt+X"}}),
              std::make_pair(false, error("hotkey.taken", "held by another program")));
    ASSERT_TRUE(set_hotkey({{"action", "pause"}, {"shortcut", "Ctrl+Alt+P"}}).first);
    EXPECT_TRUE(facility_->registered.empty());  // tested, then given back
    EXPECT_EQ(call("suspend_hotkeys", {{"suspended", false}}), std::make_pair(true, std::string("null")));
    // Resuming registers the list as changed during the suspension, with the new pause binding in
    // place of the old one.
    EXPECT_TRUE(facility_->registered.contains("Ctrl+Alt+KeyP"));
    EXPECT_FALSE(facility_->registered.contains("Alt+Super+KeyP"));
    EXPECT_EQ(facility_->registered.size(), 5U);
}

TEST_F(SettingsCommandsTest, SettingsAndCredentials) {
    auto got = call("get_settings", Json::object());
    ASSERT_TRUE(got.first);
    // Compared as text, so the reply must be the settings' own JSON, with the same key order and
    // format.
    EXPECT_EQ(got.second, Settings::defaults().to_json());

    // An unchanged document is still saved, and the hotkeys are applied (no change).
    Json doc = Json::parse(got.second);
    EXPECT_EQ(call("update_settings", {{"settings", doc}}), std::make_pair(true, got.second));
    EXPECT_EQ(engine_->saves, 1);
    EXPECT_TRUE(facility_->calls.empty());
    doc["hotkeys"]["toggleMic"] = "Ctrl+Alt+N";
    ASSERT_TRUE(call("update_settings", {{"settings", doc}}).first);
    EXPECT_TRUE(facility_->registered.contains("Ctrl+Alt+KeyN"));
    engine_->refuse_save = true;
    doc["hotkeys"]["toggleMic"] = "Ctrl+Alt+B";
    EXPECT_EQ(call("update_settings", {{"settings", doc}}), std::make_pair(false, error("store.io", "disk full")));
    // update_settings saves first and applies the hotkeys only on success, the reverse of
    // set_hotkey, so a refused save leaves the registrations alone.
    EXPECT_FALSE(facility_->registered.contains("Ctrl+Alt+KeyB"));

    engine_->credentials = std::make_shared<FakeCredentials>();
    // The whole reply is compared, which fixes the order of the providers too. A provider without
    // a source gets null; the key is not left out.
    EXPECT_EQ(call("get_provider_status", Json::object()).second,
              R"([{"id":"openai","configured":true,"credentialSource":"env"},)"
              R"({"id":"gemini","configured":false,"credentialSource":null},)"
              R"({"id":"qwen","configured":true,"credentialSource":"account"},)"
              R"({"id":"seed","configured":false,"credentialSource":null}])");
    EXPECT_EQ(call("save_provider_credential",
                   {{"request", {{"id", "qwen"}, {"field", "apiKey"}, {"value", "secret"}}}}),
              std::make_pair(false, error("internal", "credentials come from the account")));
}

}  // namespace
}  // namespace qx::desktop
