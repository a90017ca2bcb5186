// The tray menu against a fake native menu facility: the model reader, same-shape
// updates in place against rebuilds, the id map, the tick put back after a choice, the
// "tray." filter and the events to the pages.
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/tray_menu_command.hpp"
#include "qx/desktop/shell/tray_menu.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::desktop {
namespace {

using nlohmann::json;
using kit::Accelerator;
using kit::StatusImage;
using kit::TrayIconEvent;

// A native menu facility in memory. Every operation is written to `ops`; an operation
// whose text starts with `fail_prefix` fails with "<op> failed".
class FakeTray final : public kit::TrayFacility {
public:
    // An entry that remembers what was last set on it. Each setter changes its field inside the
    // function passed to `op`, so a failed operation is recorded but leaves the old value. `tray`
    // is a plain pointer back to the owner of the operation list, so the FakeTray must outlive
    // calls on its entries.
    struct Entry final : kit::NativeEntry {
        FakeTray* tray = nullptr;
        std::string kind;  // "plain", "check", "image", "submenu", "separator"
        std::string id;
        std::string text;
        bool enabled = false;
        std::optional<std::string> accelerator;  // the text read, when readable
        bool checked = false;
        StatusImage image = StatusImage::none;
        std::vector<std::shared_ptr<kit::NativeEntry>> children;

        kit::TrayResult set_text(const std::string& t) override {
            return tray->op("set_text " + id + " " + t, [&] { text = t; });
        }
        kit::TrayResult set_enabled(bool e) override {
            return tray->op("set_enabled " + id + " " + (e ? "true" : "false"), [&] { enabled = e; });
        }
        kit::TrayResult set_accelerator(const std::optional<Accelerator>& a) override {
            // Turned back into text first, because the text is needed both for the recorded
            // operation and for the stored value. A cleared accelerator is recorded as `none`.
            auto t = tray->text_of(a);
            return tray->op("set_accelerator " + id + " " + t.value_or("none"), [&] { accelerator = t; });
        }
        kit::TrayResult set_checked(bool c) override {
            return tray->op("set_checked " + id + " " + (c ? "true" : "false"), [&] { checked = c; });
        }
        kit::TrayResult set_image(StatusImage i) override {
            // The image is recorded as its enum number, so expected strings such as `set_image
            // tray.status 0` depend on the order of the StatusImage values.
            return tray->op("set_image " + id + " " + std::to_string(static_cast<int>(i)), [&] { image = i; });
        }
        kit::TrayResult append(const std::shared_ptr<kit::NativeEntry>& e) override {
            return tray->op("append " + id, [&] { children.push_back(e); });
        }
    };
    struct Menu final : kit::NativeMenu {
        FakeTray* tray = nullptr;
        std::vector<std::shared_ptr<kit::NativeEntry>> children;
        kit::TrayResult append(const std::shared_ptr<kit::NativeEntry>& e) override {
            // Top-level appends carry the fixed word `menu`, while a submenu's carry its id. A
            // test can therefore make one kind fail without the other.
            return tray->op("append menu", [&] { children.push_back(e); });
        }
    };

    kit::TrayCreated<kit::NativeMenu> create_menu() override {
        auto menu = std::make_shared<Menu>();
        menu->tray = this;
        // The operation is recorded before the menu is handed out, so a failing `create_menu`
        // yields just the error and the new object is dropped.
        if (auto ok = op("create_menu", [] {}); !ok) return std::unexpected(ok.error());
        return menu;
    }
    kit::TrayCreated<kit::NativeEntry> create_plain(const std::string& id, const std::string& text, bool enabled,
                                                    const std::optional<Accelerator>& a) override {
        return make("plain", id, text, enabled, a);
    }
    kit::TrayCreated<kit::NativeEntry> create_check(const std::string& id, const std::string& text, bool enabled,
                                                    bool checked, const std::optional<Accelerator>& a) override {
        auto e = make("check", id, text, enabled, a);
        // Written straight to the field so that creation stays one recorded operation, `check
        // <id>`, with no `set_checked` after it. The cast holds because `make` creates nothing but
        // Entry objects.
        if (e) static_cast<Entry&>(**e).checked = checked;
        return e;
    }
    kit::TrayCreated<kit::NativeEntry> create_image(const std::string& id, const std::string& text, bool enabled,
                                                    StatusImage image, const std::optional<Accelerator>& a) override {
        auto e = make("image", id, text, enabled, a);
        if (e) static_cast<Entry&>(**e).image = image;
        return e;
    }
    kit::TrayCreated<kit::NativeEntry> create_submenu(const std::string& id, const std::string& text,
                                                      bool enabled) override {
        return make("submenu", id, text, enabled, std::nullopt);
    }
    kit::TrayCreated<kit::NativeEntry> create_separator() override {
        // With an empty id the recorded operation is `separator ` with a trailing space, and the
        // expected lists must contain that space.
        return make("separator", "", "", false, std::nullopt);
    }
    // Readable: texts without '?'; the key is the text's index in `read_texts_`.
    std::optional<Accelerator> read_accelerator(std::string_view text) const override {
        if (text.empty() || text.find('?') != std::string_view::npos) return std::nullopt;
        read_texts_.emplace_back(text);
        // The size is taken after the append, so keys count from 1: the first text read gets key 1
        // and is stored at position 0. Reading the same text twice gives two different keys.
        return Accelerator{.key = static_cast<std::uint32_t>(read_texts_.size()), .modifiers = 0};
    }
    std::expected<bool, std::string> attach_menu(std::string_view icon_id,
                                                 const std::shared_ptr<kit::NativeMenu>& menu) override {
        // A missing icon is an answer, not an error: the result is false, nothing is recorded and
        // `attached` keeps its earlier value.
        if (!icon_present) return false;
        // `attached` changes only if the operation succeeds, so after a failed attach it still
        // points to the previous menu. The tests rely on this to see which menu is in place.
        if (auto ok = op("attach " + std::string(icon_id), [&] { attached = std::static_pointer_cast<Menu>(menu); });
            !ok) {
            return std::unexpected(ok.error());
        }
        return true;
    }

    std::optional<std::string> text_of(const std::optional<Accelerator>& a) const {
        if (!a) return std::nullopt;
        // Undoes the numbering of read_accelerator: key 3 is position 2. A key that did not come
        // from this object throws through `at`.
        return read_texts_.at(a->key - 1);
    }

    // The attached entry at a path of positions ({2, 0}: the first child of the third entry).
    Entry& at(std::initializer_list<std::size_t> path) {
        // Needs an attached menu and a path with at least one position, as both pointers are used
        // unchecked. A position past the end of a level throws std::out_of_range.
        const std::vector<std::shared_ptr<kit::NativeEntry>>* level = &attached->children;
        Entry* e = nullptr;
        for (std::size_t i : path) {
            e = static_cast<Entry*>(level->at(i).get());
            level = &e->children;
        }
        return *e;
    }

    // Operations since the last call, without the ones that only read.
    std::vector<std::string> take_ops() { return std::exchange(ops, {}); }

    bool icon_present = true;
    // Must not be set to an empty string to switch failures off: every text starts with the empty
    // string, so every operation would fail.
    std::string fail_prefix = "\x01";  // matches nothing until a test sets it
    std::shared_ptr<Menu> attached;
    std::vector<std::string> ops;

private:
    // The one place where operations are recorded and made to fail. The text is recorded even when
    // the operation fails, so tests can see attempts, while `apply` runs on success alone. The
    // match is by prefix: `append menu` hits each top-level append, `attach` hits `attach main`.
    template <class F>
    kit::TrayResult op(std::string text, F apply) {
        const bool fails = text.starts_with(fail_prefix);
        ops.push_back(text);
        if (fails) return std::unexpected(text + " failed");
        apply();
        return {};
    }

    kit::TrayCreated<kit::NativeEntry> make(std::string kind, const std::string& id, const std::string& text,
                                            bool enabled, const std::optional<Accelerator>& a) {
        // The entry is filled in completely before the operation is recorded. If that operation
        // fails, the entry is dropped and the caller sees the error text.
        auto e = std::make_shared<Entry>();
        e->tray = this;
        e->kind = kind;
        e->id = id;
        e->text = text;
        e->enabled = enabled;
        e->accelerator = text_of(a);
        if (auto ok = op(kind + " " + id, [] {}); !ok) return std::unexpected(ok.error());
        return e;
    }

    // Mutable because read_accelerator is const but has to remember its texts. The list is not
    // emptied by take_ops, so keys given out earlier stay valid.
    mutable std::vector<std::string> read_texts_;
};

// Leaves `checked` and `icon` unset, which is what makes the entry a plain one. `check` and
// `image` start from it and set one of the two.
TrayMenuItem plain(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
    return {.kind = TrayMenuItem::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = true,
            .accelerator = std::move(accelerator)};
}
// Having a value in `checked` is what makes this a check entry, even if that value is false; an
// unset `checked` means there is no tick at all.
TrayMenuItem check(std::string id, std::string text, bool checked) {
    auto item = plain(std::move(id), std::move(text));
    item.checked = checked;
    return item;
}
TrayMenuItem image(std::string id, std::string text, TrayIcon icon) {
    auto item = plain(std::move(id), std::move(text));
    item.icon = icon;
    return item;
}
TrayMenuItem submenu(std::string id, std::string text, std::vector<TrayMenuItem> items) {
    return {.kind = TrayMenuItem::Kind::Submenu, .id = std::move(id), .text = std::move(text), .enabled = true,
            .items = std::move(items)};
}
// A default-constructed TrayMenuItem serves as a separator, so no kind or id has to be given.
const TrayMenuItem separator{};

// A menu like the page's: a status line with an image, a check entry, a separator, a
// submenu with a check entry, and an entry with a shortcut.
std::vector<TrayMenuItem> base_model() {
    return {image("tray.status", "Idle", TrayIcon::StatusNone),
            check("tray.listen", "Listen", true),
            separator,
            submenu("tray.speak", "Speak", {check("tray.speak.off", "Off", false), plain("tray.speak.ptt", "Push")}),
            plain("tray.start", "Start", "Alt+Super+T")};
}

struct Emitted {
    std::string event;
    json payload;
};

// Connects a TrayMenuState to the fake facility and to a list of emitted events. `state` is
// declared last because its initialiser copies `tray`, and members are initialised in order of
// declaration.
class TrayMenuTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::vector<Emitted> emitted;
    // While set, each emit returns this text as its error and nothing is added to `emitted`.
    std::optional<std::string> emit_failure;
    TrayMenuState state{tray, [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
                            if (emit_failure) return std::unexpected(*emit_failure);
                            emitted.push_back({std::string(event), payload});
                            return {};
                        }};

    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // carries on with its next line.
    void set(std::vector<TrayMenuItem> items) { ASSERT_TRUE(state.set_menu(std::move(items)).has_value()); }
};

TEST_F(TrayMenuTest, FirstModelBuildsEveryEntryAndAttachesItToTheMainIcon) {
    set(base_model());
    // The order matters: a submenu is created first, filled with its children, and only then
    // appended to the menu. Attaching comes last, so a failure part of the way through leaves the
    // icon with its old menu.
    EXPECT_EQ(tray->take_ops(),
              (std::vector<std::string>{"create_menu", "image tray.status", "append menu", "check tray.listen",
                                        "append menu", "separator ", "append menu", "submenu tray.speak",
                                        "check tray.speak.off", "append tray.speak", "plain tray.speak.ptt",
                                        "append tray.speak", "append menu", "plain tray.start", "append menu",
                                        "attach main"}));
    EXPECT_EQ(tray->at({0}).image, StatusImage::none);
    EXPECT_TRUE(tray->at({1}).checked);
    EXPECT_EQ(tray->at({3}).kind, "submenu");
    EXPECT_EQ(tray->at({3, 0}).kind, "check");
    EXPECT_EQ(tray->at({4}).accelerator, "Alt+Super+T");
    EXPECT_TRUE(state.has_menu());
    EXPECT_EQ(state.items(), base_model());
}

// Changes that keep the shape touch only the entries that changed, at any depth.
TEST_F(TrayMenuTest, SameShapeUpdatesEntriesInPlace) {
    set(base_model());
    // Held so that the test can check below that the same menu object is still attached after the
    // update.
    auto menu = tray->attached;
    tray->take_ops();

    auto next = base_model();
    next[0].text = "Live";
    next[0].icon = TrayIcon::StatusAvailable;
    next[1].checked = false;
    next[3].text = "Speak mode";
    next[3].items[0].checked = true;
    next[3].items[1].enabled = false;
    next[4].accelerator = "Ctrl+Alt+S";
    set(next);

    // Seven fields were changed and seven operations follow, in menu order with children after
    // their submenu's own change. Within the first entry the text is set before the image. Fields
    // that kept their value cause no operation.
    EXPECT_EQ(tray->take_ops(),
              (std::vector<std::string>{"set_text tray.status Live", "set_image tray.status 0",
                                        "set_checked tray.listen false", "set_text tray.speak Speak mode",
                                        "set_checked tray.speak.off true", "set_enabled tray.speak.ptt false",
                                        "set_accelerator tray.start Ctrl+Alt+S"}));
    EXPECT_EQ(tray->attached, menu);
    EXPECT_EQ(tray->at({0}).text, "Live");
    EXPECT_EQ(tray->at({4}).accelerator, "Ctrl+Alt+S");
    EXPECT_EQ(state.items(), next);

    // The same model again changes nothing.
    set(next);
    EXPECT_TRUE(tray->take_ops().empty());
}

TEST_F(TrayMenuTest, ShapeChangesRebuildTheWholeMenu) {
    struct Case {
        const char* name;
        void (*change)(std::vector<TrayMenuItem>&);
    };
    // Each case changes one part of the shape: whether `checked` or `icon` is set, the number of
    // entries, an id, or a kind. The first sets `checked` to false, not true, to show that the
    // presence of a value counts.
    const Case cases[] = {
        {"plain becomes check", [](auto& m) { m[4].checked = false; }},
        {"check becomes plain", [](auto& m) { m[1].checked.reset(); }},
        {"image loses its icon", [](auto& m) { m[0].icon.reset(); }},
        {"an entry added", [](auto& m) { m.push_back(plain("tray.quit", "Quit")); }},
        {"an entry removed", [](auto& m) { m.pop_back(); }},
        {"an id changed", [](auto& m) { m[4].id = "tray.stop"; }},
        {"a submenu's child changed kind", [](auto& m) { m[3].items[1] = separator; }},
        {"a separator became an item", [](auto& m) { m[2] = plain("tray.x", "X"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(base_model());
        // Keeping a reference to the old menu prevents its memory from being reused, so the later
        // comparison of pointers cannot mistake a new menu at the same address for the old one.
        auto old_menu = tray->attached;
        // Drops the operations that put the base model back after the previous case, so that the
        // first one seen below belongs to the change under test.
        tray->take_ops();
        auto next = base_model();
        c.change(next);
        set(next);
        auto ops = tray->take_ops();
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops.front(), "create_menu");
        EXPECT_EQ(ops.back(), "attach main");
        EXPECT_NE(tray->attached, old_menu);
        EXPECT_EQ(state.items(), next);
    }
}

TEST_F(TrayMenuTest, ShapeComparison) {
    const auto base = base_model();
    EXPECT_TRUE(tray_menu_items_eq(base, base));
    EXPECT_TRUE(tray_menu_items_eq({}, {}));
    // Collects changes of value: text, tick, which icon, enabled, accelerator. Removing an
    // accelerator keeps the shape, whereas removing a tick or an icon does not, because those
    // decide which kind of native entry is needed.
    auto texts = base;
    texts[0].text = "other";
    texts[1].checked = false;
    texts[0].icon = TrayIcon::StatusUnavailable;
    texts[4].accelerator.reset();
    texts[4].enabled = false;
    texts[3].items[0].text = "other";
    EXPECT_TRUE(tray_menu_items_eq(base, texts));
    auto deeper = base;
    // The top level still has five entries; the extra one is inside the submenu, so the comparison
    // has to go down into the children.
    deeper[3].items.push_back(separator);
    EXPECT_FALSE(tray_menu_items_eq(base, deeper));
    auto renamed = base;
    renamed[3].id = "tray.other";
    EXPECT_FALSE(tray_menu_items_eq(base, renamed));
}

TEST_F(TrayMenuTest, IdMapReachesNestedEntriesAndKeepsTheLastBuiltOfASharedId) {
    // The id "tray.dup" is a check entry inside the submenu and, built later, a plain
    // entry at the top: choosing it restores no tick, as the map holds the plain entry.
    set({submenu("tray.sub", "Sub", {check("tray.dup", "Inner", true), check("tray.deep", "Deep", false)}),
         plain("tray.dup", "Outer")});
    tray->at({0, 0}).checked = false;  // the native toggle of a choice
    state.on_menu_event("tray.dup");
    // Had the map held the inner entry, its tick would have been set back to the model's true.
    // That it stays false shows that the entry built last owns the id.
    EXPECT_FALSE(tray->at({0, 0}).checked);

    // A nested check entry is found through the map and its tick restored.
    tray->at({0, 1}).checked = true;
    state.on_menu_event("tray.deep");
    // The model has this tick as false, so restoring it means clearing the one the click put
    // there.
    EXPECT_FALSE(tray->at({0, 1}).checked);
}

TEST_F(TrayMenuTest, ChoosingACheckEntryKeepsTheModelsTickAndReportsTheId) {
    set(base_model());
    tray->at({1}).checked = false;  // the user's click toggled it natively
    tray->take_ops();
    state.on_menu_event("tray.listen");
    // A click does not change the model. The native toggle is undone to the model's value, true,
    // and the page is told the id; a different tick needs a new model through set_menu.
    EXPECT_EQ(tray->take_ops(), std::vector<std::string>{"set_checked tray.listen true"});
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "tray:selected");
    EXPECT_EQ(emitted[0].payload, json("tray.listen"));

    // A plain entry is only reported.
    state.on_menu_event("tray.start");
    EXPECT_TRUE(tray->take_ops().empty());
    EXPECT_EQ(emitted.back().payload, json("tray.start"));
}

TEST_F(TrayMenuTest, ChoicesOutsideTheTrayIdsAreIgnored) {
    set(base_model());
    tray->take_ops();
    // The prefix is `tray.` with its dot and in lower case: `tray` lacks the dot, `Tray.listen`
    // differs in case, and the empty id has no prefix at all. None of them may be emitted or touch
    // an entry.
    for (const char* id : {"listen", "app.quit", "Tray.listen", "tray", ""}) state.on_menu_event(id);
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(tray->take_ops().empty());
}

TEST_F(TrayMenuTest, ChoiceBeforeAnyMenuIsStillReported) {
    // With no menu there is no entry whose tick could be restored, but that must not stop the
    // event from reaching the pages.
    state.on_menu_event("tray.listen");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload, json("tray.listen"));
}

TEST_F(TrayMenuTest, FailedTickRestoreAndFailedEmitsAreLogged) {
    testing::LogCapture logs;
    set(base_model());
    // Set after the menu is built, so it affects the tick restore that follows the choice.
    tray->fail_prefix = "set_checked";
    emit_failure = "no windows";
    state.on_menu_event("tray.listen");
    // The pointer entering the icon counts as an opening event, so this emit runs into the same
    // failure and is logged under its own message.
    state.on_icon_event({.kind = TrayIconEvent::Kind::enter});

    const auto tick = logs.find("tray menu tick not restored");
    ASSERT_EQ(tick.size(), 1u);
    EXPECT_EQ(tick[0].level, log::Level::warn);
    EXPECT_EQ(tick[0].target, "qx_desktop_lib::tray_menu");
    EXPECT_EQ(*tick[0].field("error"), "set_checked tray.listen true failed");
    // One choice gives both this line and the tick warning above: a tick that cannot be restored
    // does not keep the event from being tried.
    ASSERT_EQ(logs.find("tray menu event not delivered").size(), 1u);
    EXPECT_EQ(*logs.find("tray menu event not delivered")[0].field("error"), "no windows");
    EXPECT_EQ(logs.find("tray opening event not delivered").size(), 1u);
}

TEST_F(TrayMenuTest, IconEventsThatAnnounceOpening) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::ButtonState;
    // A press of any of the three buttons announces the opening, while the release does not, so
    // one click is reported once. The pointer entering the icon counts too; moving over it or
    // leaving it does not.
    const struct {
        TrayIconEvent event;
        bool opens;
    } cases[] = {
        {{K::click, B::left, S::down}, true},   {{K::click, B::right, S::down}, true},
        {{K::click, B::middle, S::down}, true}, {{K::click, B::left, S::up}, false},
        {{K::double_click, B::left}, false},    {{K::enter}, true},
        {{K::move}, false},                     {{K::leave}, false},
        {{K::menu_opening}, true},
    };
    for (const auto& c : cases) {
        emitted.clear();
        state.on_icon_event(c.event);
        // Checks the count for every case, so an event that should stay silent is caught as well
        // as one reported twice.
        ASSERT_EQ(emitted.size(), c.opens ? 1u : 0u) << static_cast<int>(c.event.kind);
        if (c.opens) {
            EXPECT_EQ(emitted[0].event, "tray:opening");
            EXPECT_TRUE(emitted[0].payload.is_null());
        }
    }
}

TEST_F(TrayMenuTest, WithoutTheMainIconNoMenuIsKeptAndTheNextModelBuildsAgain) {
    tray->icon_present = false;
    set(base_model());
    // set_menu succeeded although there was no icon to attach to. The built menu is dropped, since
    // keeping it would make the next model of the same shape update a menu that no icon shows.
    EXPECT_FALSE(state.has_menu());
    tray->icon_present = true;
    tray->take_ops();
    set(base_model());  // same shape as before, but nothing is kept to update
    EXPECT_EQ(tray->take_ops().front(), "create_menu");
    EXPECT_TRUE(state.has_menu());

    // An icon gone later drops the menu that was kept.
    tray->icon_present = false;
    auto next = base_model();
    // Removing an entry changes the shape and so forces a rebuild. The fake looks at
    // `icon_present` in attach_menu alone, and an update in place would not get there.
    next.pop_back();
    set(next);
    EXPECT_FALSE(state.has_menu());
}

TEST_F(TrayMenuTest, BuildFailuresReplyInternalAndKeepThePreviousMenu) {
    // The stages run from the first operation of a build to its last, including a child of the
    // submenu, so an error has to make its way out from every depth.
    for (const char* failing : {"create_menu", "check tray.speak.off", "append tray.speak", "append menu", "attach"}) {
        SCOPED_TRACE(failing);
        // Failures are switched off before the base model is set again, or the prefix left from
        // the previous round could make this preparation fail.
        tray->fail_prefix = "\x01";
        set(base_model());
        auto kept = tray->attached;
        tray->fail_prefix = failing;
        auto next = base_model();
        // The extra entry changes the shape. Without it the model would equal the kept one and no
        // build operation would run.
        next.push_back(plain("tray.quit", "Quit"));
        auto result = state.set_menu(next);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, "internal");
        EXPECT_TRUE(result.error().message.starts_with(failing)) << result.error().message;
        EXPECT_EQ(tray->attached, kept);
        // Model and native menu have to stay in step: had the refused model been kept, the next
        // update would be compared with entries that were not attached.
        EXPECT_EQ(state.items(), base_model());
    }
}

TEST_F(TrayMenuTest, UpdateFailureKeepsTheOldModelSoTheNextUpdateAppliesItAgain) {
    set(base_model());
    auto next = base_model();
    next[0].text = "Live";
    next[1].checked = false;
    tray->fail_prefix = "set_checked";
    // The changes are applied in menu order, so the text of the first entry is already set when
    // the tick of the second one fails.
    auto result = state.set_menu(next);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::internal("set_checked tray.listen false failed"));
    EXPECT_EQ(tray->at({0}).text, "Live");  // changed before the failure: stays changed
    EXPECT_EQ(state.items(), base_model());

    tray->fail_prefix = "\x01";
    tray->take_ops();
    set(next);
    // The text is set a second time although the native entry already shows it. Changes are worked
    // out against the kept model, which still says `Idle`, so the whole difference is applied
    // again and nothing from the failed attempt is lost.
    EXPECT_EQ(tray->take_ops(),
              (std::vector<std::string>{"set_text tray.status Live", "set_checked tray.listen false"}));
    EXPECT_FALSE(tray->at({1}).checked);
}

TEST_F(TrayMenuTest, UnreadableOrUnsetShortcutsGiveNoAcceleratorWithoutError) {
    testing::LogCapture logs;
    auto model = base_model();
    // The fake refuses any text with a `?`, so this stands for a shortcut the facility cannot
    // read. The entry is built without one instead of the whole menu being refused.
    model[4].accelerator = "Hyper+?";
    set(model);
    EXPECT_EQ(tray->at({4}).accelerator, std::nullopt);

    model[4].accelerator = "Ctrl+Q";
    set(model);
    EXPECT_EQ(tray->at({4}).accelerator, "Ctrl+Q");
    model[4].accelerator.reset();
    set(model);
    EXPECT_EQ(tray->at({4}).accelerator, std::nullopt);

    // A shortcut that cannot be set is logged; the other changes still go through.
    tray->fail_prefix = "set_accelerator";
    model[4].accelerator = "Ctrl+W";
    // Changed together with the failing shortcut, to show that this one failure is tolerated while
    // others, such as `set_checked`, make set_menu fail.
    model[4].text = "Begin";
    set(model);
    EXPECT_EQ(tray->at({4}).text, "Begin");
    const auto lines = logs.find("tray menu shortcut not shown");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("accelerator"), "Ctrl+W");
    EXPECT_EQ(*lines[0].field("error"), "set_accelerator tray.start Ctrl+W failed");
}

TEST_F(TrayMenuTest, FindCheckedWalksDepthFirst) {
    const std::vector<TrayMenuItem> items = {
        plain("tray.a", "A"),
        submenu("tray.sub", "Sub", {plain("tray.x", "no tick"), check("tray.x", "X", true)}),
        check("tray.x", "X later", false),
    };
    // The plain entry inside the submenu has the same id but no tick, so it is passed over. The
    // check entry beside it is reached before the later one at the top, giving true and not false.
    EXPECT_EQ(find_checked(items, "tray.x"), true);
    // The id exists here but has no tick, and the result is the same nullopt as for an unknown id.
    // A caller cannot tell the two apart.
    EXPECT_EQ(find_checked(items, "tray.a"), std::nullopt);
    EXPECT_EQ(find_checked(items, "tray.none"), std::nullopt);
}

TEST_F(TrayMenuTest, WorkIsHandedToTheMainThreadHook) {
    int handed = 0;
    // The emit function is left empty, which is enough because set_menu does not report anything
    // to the pages. The hook runs the work at once, so the result is there when set_menu returns.
    TrayMenuState handed_state(tray, {}, [&](const std::function<void()>& fn) {
        ++handed;
        fn();
    });
    ASSERT_TRUE(handed_state.set_menu(base_model()).has_value());
    // The whole build is handed over as one piece of work, not one for each native operation.
    EXPECT_EQ(handed, 1);
    EXPECT_TRUE(handed_state.has_menu());
}

// ---------------------------------------------------------------------------------
// Reading the model

TEST(TrayMenuReader, ReadsEveryKindWithNullsAndMissingOptionalKeys) {
    // The first entry has null for its optional keys and the third leaves two of them out; both
    // read as unset. The unknown key `extra` and the id on the separator are ignored.
    const json model = json::parse(R"({"items":[
        {"kind":"item","id":"tray.a","text":"A","enabled":true,"checked":null,"accelerator":null,"icon":null},
        {"kind":"item","id":"tray.b","text":"B","enabled":false,"checked":true,"accelerator":"Ctrl+B","extra":1},
        {"kind":"item","id":"tray.c","text":"C","enabled":true,"icon":"statusPartiallyAvailable"},
        {"kind":"separator","id":"ignored"},
        {"kind":"submenu","id":"tray.s","text":"S","enabled":true,"items":[{"kind":"separator"}]}]})");
    auto menu = read_tray_menu(model);
    ASSERT_TRUE(menu.has_value()) << menu.error();
    TrayMenuItem b = check("tray.b", "B", true);
    b.enabled = false;
    b.accelerator = "Ctrl+B";
    TrayMenuItem c = image("tray.c", "C", TrayIcon::StatusPartiallyAvailable);
    EXPECT_EQ(menu->items, (std::vector<TrayMenuItem>{plain("tray.a", "A"), b, c, separator,
                                                      submenu("tray.s", "S", {separator})}));
}

TEST(TrayMenuReader, ArrayFormPutsTheTagFirst) {
    // The outermost array is the menu with its single field, the next is the list of entries, and
    // the innermost are the entries. After the tag come id, text, enabled, checked, accelerator
    // and icon, by position.
    auto menu = read_tray_menu(json::parse(R"([[["item","tray.a","A",true,null,"Ctrl+A",null],["separator"]]])"));
    ASSERT_TRUE(menu.has_value()) << menu.error();
    EXPECT_EQ(menu->items, (std::vector<TrayMenuItem>{plain("tray.a", "A", "Ctrl+A"), separator}));
    // Every field needs its element, the nullable ones too.
    auto short_form = read_tray_menu(json::parse(R"([[["item","tray.a","A",true]]])"));
    ASSERT_FALSE(short_form.has_value());
    // The tag is not counted: `tray.a`, `A` and true make 3 of the 6 elements. Unlike the object
    // form, the array form cannot leave out a trailing null.
    EXPECT_EQ(short_form.error(), "invalid length 3, expected struct Item with 6 elements");
}

// A single bad entry refuses the complete menu, at the top or inside a submenu, so there is no
// partly read result. The error texts are compared in full and are therefore part of what must
// stay unchanged.
TEST(TrayMenuReader, RefusesTheWholeArgumentForOneBadEntry) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({})", "missing field `items`"},
        {R"({"items":{}})", "invalid type: map, expected a sequence"},
        {R"("menu")", "invalid type: string \"menu\", expected struct TrayMenu"},
        {R"({"items":[{"id":"tray.a"}]})", "missing field `kind`"},
        {R"({"items":[{"kind":"button","id":"tray.a"}]})",
         "unknown variant `button`, expected one of `item`, `submenu`, `separator`"},
        {R"({"items":[{"kind":"Item","id":"tray.a","text":"A","enabled":true}]})",
         "unknown variant `Item`, expected one of `item`, `submenu`, `separator`"},
        {R"({"items":[{"kind":1}]})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"items":[3]})", "invalid type: integer `3`, expected internally tagged enum TrayMenuItem"},
        {R"({"items":[{"kind":"item","id":"tray.a","text":"A"}]})", "missing field `enabled`"},
        {R"({"items":[{"kind":"item","id":"tray.a","text":"A","enabled":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"items":[{"kind":"item","id":"tray.a","text":"A","enabled":true,"checked":1}]})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"items":[{"kind":"item","id":"tray.a","text":"A","enabled":true,"icon":"statusBusy"}]})",
         "unknown variant `statusBusy`, expected one of `statusAvailable`, `statusPartiallyAvailable`, "
         "`statusUnavailable`, `statusNone`"},
        {R"({"items":[{"kind":"submenu","id":"tray.s","text":"S","enabled":true}]})", "missing field `items`"},
        {R"({"items":[{"kind":"submenu","id":"tray.s","text":"S","enabled":true,"items":[{"kind":"x"}]}]})",
         "unknown variant `x`, expected one of `item`, `submenu`, `separator`"},
        {R"({"items":[[]]})", "invalid length 0, expected internally tagged enum TrayMenuItem"},
    };
    for (const auto& c : cases) {
        auto menu = read_tray_menu(json::parse(c.json));
        ASSERT_FALSE(menu.has_value()) << c.json;
        EXPECT_EQ(menu.error(), c.error) << c.json;
    }
}

TEST(TrayMenuReader, RefusesSubmenusNestedTooDeeply) {
    // Builds from the inside out, wrapping the list so far in one more submenu each time round.
    // Depth 0 gives an empty menu, and depth 2 a submenu holding an empty submenu.
    const auto nested = [](std::size_t depth) {
        json items = json::array();
        for (std::size_t i = 0; i < depth; ++i) {
            items = json::array({{{"kind", "submenu"}, {"id", "tray.s"}, {"text", "S"}, {"enabled", true},
                                  {"items", items}}});
        }
        return json{{"items", items}};
    };
    // The limit itself is still allowed: 32 levels are read and the 33rd is refused.
    EXPECT_TRUE(read_tray_menu(nested(kMaxTrayMenuDepth)).has_value());
    auto deep = read_tray_menu(nested(kMaxTrayMenuDepth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "submenus nested deeper than 32 levels");
}

// ---------------------------------------------------------------------------------
// The command

TEST(TrayMenuCommand, SetTrayMenuRepliesNullOrTheArgumentAndNativeErrors) {
    // Supplies the executor for the dispatcher but is not run here, so the replies have to arrive
    // before `invoke` returns.
    boost::asio::io_context io;
    CommandDispatcher d(io.get_executor());
    install_tray_menu_command(d);
    auto tray = std::make_shared<FakeTray>();
    d.states().manage(ManagedState::TrayMenu, std::make_shared<TrayMenuState>(tray, TrayEmit{}));

    // Returns the reply as a pair of success flag and text. The callback writes to a local
    // variable by reference, so a reply that came after `invoke` had returned would write to a
    // variable that is gone.
    const auto call = [&](const json& args) {
        std::pair<bool, std::string> reply;
        EXPECT_TRUE(d.invoke("set_tray_menu", args, "tray", [&](bool ok, std::string text) {
            reply = {ok, std::move(text)};
        }));
        return reply;
    };
    const json good = {{"request", {{"items", {{{"kind", "item"}, {"id", "tray.quit"}, {"text", "Quit"},
                                                {"enabled", true}}}}}}};
    EXPECT_EQ(call(good), std::make_pair(true, std::string("null")));
    EXPECT_EQ(tray->at({0}).text, "Quit");

    // A refused argument replies with a plain JSON string, hence the `dump()` that adds the
    // quotes. A native error, as in the last check, replies with an object holding `code` and
    // `message`.
    EXPECT_EQ(call({{"request", {{"items", {{{"kind", "menu"}}}}}}}),
              std::make_pair(false, json("invalid args `request` for command `set_tray_menu`: unknown variant "
                                         "`menu`, expected one of `item`, `submenu`, `separator`")
                                        .dump()));
    // The refused call left the first menu in place. The renamed model has the same shape, so it
    // is applied in place and meets this failure in `set_text`, not in a rebuild.
    tray->fail_prefix = "set_text";
    json renamed = good;
    renamed["request"]["items"][0]["text"] = "Leave";
    EXPECT_EQ(call(renamed),
              std::make_pair(false, std::string(R"({"code":"internal","message":"set_text tray.quit Leave failed"})")));
}

}  // namespace
}  // namespace qx::desktop
