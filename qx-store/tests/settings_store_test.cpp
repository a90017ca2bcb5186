/*
 * Saves and loads the single settings row and checks what survives when its stored text is
 * incomplete, odd or damaged. Tests plant the text with put() or raw SQL, load it, often under a
 * LogCapture, and compare the settings, the logged keys and the row itself. A missing or
 * unreadable value takes its default while its neighbours are kept; the load as a whole fails when
 * the text is not JSON or the column is not text. Loading leaves the row alone, so damage stays
 * until save_settings() replaces the document with what was read.
 */
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/testing/log_capture.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

class SettingsStoreTest : public StoreTest {
protected:
    // Replaces the one row, so a loop can plant case after case without clearing the table. The
    // value is pasted between single quotes and must not contain one.
    void put(const std::string& value) {
        auto db = raw();
        db.exec("INSERT OR REPLACE INTO settings(key, value) VALUES ('settings', '" + value + "')");
    }
};

TEST_F(SettingsStoreTest, NoRowLoadsDefaultsWithoutWriting) {
    auto s = store().load_settings();
    // A missing row is a normal first start, not an error.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsStoreTest, SaveWritesTheDocumentAndReplacesIt) {
    // Gives the second save a row to replace; the count of 1 below shows that it did not add
    // another.
    ASSERT_TRUE(store().save_settings(Settings::defaults()).has_value());
    EXPECT_EQ(raw().value("SELECT value FROM settings WHERE key = 'settings'"), Settings::defaults().to_json());
    Settings s;
    s.languages = {Language::En, Language::Ja};
    s.listen_output_device = "dev-1";
    // Larger than 32 bits can hold (4,294,967,295), so a narrowing on the way to JSON or back
    // would show.
    s.voice_clone_consent_unix_ms = 1'700'000'000'123ULL;
    // 1.25 is exact in binary, so the plain comparison after the round trip is sound.
    s.overlay.font_scale = 1.25F;
    s.onboarding_done = true;
    ASSERT_TRUE(store().save_settings(s).has_value());
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM settings"), 1);
    auto back = store().load_settings();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

TEST_F(SettingsStoreTest, NonFiniteFontScaleIsRefusedAndNothingIsStored) {
    // A good document is stored first, so that a refused save has something it could spoil.
    Settings good;
    good.onboarding_done = true;
    ASSERT_TRUE(store().save_settings(good).has_value());
    // JSON has no number for infinity or NaN. Were they let through, the stored font scale could
    // not be read back as a number.
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        Settings s = good;
        s.overlay.font_scale = bad;
        auto r = store().save_settings(s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
        EXPECT_EQ(to_app_error(r.error()).code, "invalid_argument");
    }
    auto back = store().load_settings();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, good);  // onboarding and the rest survive
}

TEST_F(SettingsStoreTest, StoredKeysMergeOverDefaults) {
    struct Case {
        std::string stored;
        Settings expected;
    };
    Settings font;
    font.overlay.font_scale = 1.5F;
    Settings both_en;
    // Only mine is stored in this case; theirs keeps its default, which is English as well.
    both_en.languages = {Language::En, Language::En};
    Settings arr_langs;
    // In the array form the first entry is mine and the second theirs.
    arr_langs.languages = {Language::En, Language::Ja};
    Settings never;
    never.overlay_policy = OverlayPolicy::Never;
    Settings empty_binding;
    // An empty text is a value of its own and must not be taken for a missing key.
    empty_binding.hotkeys.toggle_session = "";
    Settings int_font;
    // Stored as the whole number 2, which is accepted for a fractional setting.
    int_font.overlay.font_scale = 2.0F;
    Settings top_array;
    // One value differs from the defaults, so a load that ignored the array and returned the
    // defaults would fail.
    top_array.region = Region::China;
    std::string array_doc = Settings::defaults().to_json();
    {
        // The 14 values in key order as a top-level array.
        auto j = nlohmann::ordered_json::parse(array_doc);
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (auto& [k, v] : j.items()) arr.push_back(k == "region" ? nlohmann::ordered_json("china") : v);
        array_doc = arr.dump();
    }
    // Stored keys replace defaults one by one, down into nested records: a stored font scale
    // leaves the rest of the overlay as it was. The table also covers a policy written as an
    // object with a null, null for the output device, and unknown keys at both levels, which are
    // ignored.
    const Case cases[] = {
        {"{}", Settings::defaults()},
        {R"({"overlay":{"fontScale":1.5}})", font},
        {R"({"languages":{"mine":"en"}})", both_en},
        {R"({"languages":["en","ja"]})", arr_langs},
        {R"({"overlayPolicy":{"never":null}})", never},
        {R"({"hotkeys":{"toggleSession":""}})", empty_binding},
        {R"({"overlay":{"fontScale":2},"listenOutputDevice":null})", int_font},
        {R"({"future":1,"defaultChannels":{"future":true}})", Settings::defaults()},
        {array_doc, top_array},
    };
    for (const auto& c : cases) {
        put(c.stored);
        auto s = store().load_settings();
        ASSERT_TRUE(s.has_value()) << c.stored << ": " << s.error().message();
        // The settings are compared as JSON, so a mismatch prints both documents in full.
        EXPECT_EQ(s->to_json(), c.expected.to_json()) << c.stored;
        EXPECT_EQ(raw().value("SELECT value FROM settings"), c.stored);  // the load never writes
    }
}

TEST_F(SettingsStoreTest, OneUnreadableValueCostsOnlyItself) {
    // The user's settings, then a region word this version does not know.
    Settings mine;
    // Five values are moved off their defaults and region is not. Once the bad region falls back
    // to its default, the result must therefore equal mine exactly.
    mine.ui_language = "de";
    mine.languages = {Language::En, Language::Ja};
    mine.onboarding_done = true;
    mine.voice_clone_consent_unix_ms = 1'700'000'000'000ULL;
    mine.hotkeys.toggle_session = "Ctrl+Shift+1";
    ASSERT_TRUE(store().save_settings(mine).has_value());
    // Edits the stored text in place, since a Settings object has no way to hold an unknown
    // region.
    raw().exec(R"(UPDATE settings SET value = json_set(value, '$.region', 'europe'))");
    ::qx::testing::LogCapture logs;
    auto loaded = store().load_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->to_json(), mine.to_json());  // the region at its default, "auto"
    const auto lines = logs.find("stored setting unreadable; its default is used");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    ASSERT_NE(lines[0].field("key"), nullptr);
    // Values are named by their path from the root "$", nested ones with each step, as in
    // "$.overlay.fontScale".
    EXPECT_EQ(*lines[0].field("key"), "$.region");
    ASSERT_NE(lines[0].field("error"), nullptr);
    // The error repeats the stored word, so the log still shows it after a save has replaced it.
    EXPECT_NE(lines[0].field("error")->find("europe"), std::string::npos) << *lines[0].field("error");
    // The next save keeps everything else.
    ASSERT_TRUE(store().save_settings(*loaded).has_value());
    auto again = store().load_settings();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_json(), mine.to_json());
}

TEST_F(SettingsStoreTest, EachUnreadableValueTakesItsDefaultAndIsNamed) {
    struct Case {
        std::string stored;
        Settings expected;
        std::vector<std::string> keys;  // as logged, in order
    };
    // Stored next to the bad value in all but the last two cases, as the neighbour that has to
    // come through.
    Settings done;
    done.onboarding_done = true;
    // The expected result of a case: a copy of done plus what else the stored text sets.
    auto with = [&](auto change) {
        Settings s = done;
        change(s);
        return s;
    };
    std::string top_array;
    {
        // The 14 values in key order as a top-level array, one of them unknown.
        auto j = nlohmann::ordered_json::parse(done.to_json());
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        // An array has no keys, yet the unreadable entry must be logged as "$.region", so its name
        // has to come from its position.
        for (auto& [k, v] : j.items()) arr.push_back(k == "region" ? nlohmann::ordered_json("europe") : v);
        top_array = arr.dump();
    }
    // Whole-number settings refuse 20.0 and 2000.5 for their fraction, and the volume refuses 256
    // and -1 as out of range. A record of the wrong type, such as an overlay of 5, is named once
    // as a whole instead of value by value. With a bad language in either form the other one is
    // kept. When the document itself has the wrong shape, "$" is the only key named.
    const Case cases[] = {
        {R"({"onboardingDone":true,"defaultChannels":{"speakMode":"PushToTalk","micMuted":true}})",
         with([](Settings& s) { s.default_channels.mic_muted = true; }), {"$.defaultChannels.speakMode"}},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":20.0}})", done,
         {"$.defaultChannels.originalVolumePercent"}},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":256}})", done,
         {"$.defaultChannels.originalVolumePercent"}},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":-1}})", done,
         {"$.defaultChannels.originalVolumePercent"}},
        {R"({"onboardingDone":true,"overlay":{"fontScale":1.5,"autoHideControlsMs":2000.5}})",
         with([](Settings& s) { s.overlay.font_scale = 1.5F; }), {"$.overlay.autoHideControlsMs"}},
        {R"({"onboardingDone":true,"overlay":{"fontScale":null}})", done, {"$.overlay.fontScale"}},
        {R"({"onboardingDone":true,"overlay":5})", done, {"$.overlay"}},
        {R"({"onboardingDone":true,"region":null})", done, {"$.region"}},
        {R"({"onboardingDone":true,"languages":{"mine":"auto","theirs":"ja"}})",
         with([](Settings& s) { s.languages.theirs = Language::Ja; }), {"$.languages.mine"}},
        {R"({"onboardingDone":true,"languages":["ja","auto"]})",
         with([](Settings& s) { s.languages.mine = Language::Ja; }), {"$.languages.theirs"}},
        {R"({"onboardingDone":true,"hotkeys":{"toggleSession":5,"pause":"Ctrl+P"}})",
         with([](Settings& s) { s.hotkeys.pause = "Ctrl+P"; }), {"$.hotkeys.toggleSession"}},
        {R"({"onboardingDone":true,"voiceCloneConsentUnixMs":-5,"uiLanguage":7})", done,
         {"$.voiceCloneConsentUnixMs", "$.uiLanguage"}},
        {top_array, done, {"$.region"}},
        // Nothing of a settings record at all.
        {R"("text")", Settings::defaults(), {"$"}},
        {R"([1,2])", Settings::defaults(), {"$"}},
    };
    for (const auto& c : cases) {
        put(c.stored);
        ::qx::testing::LogCapture logs;
        auto s = store().load_settings();
        ASSERT_TRUE(s.has_value()) << c.stored << ": " << s.error().message();
        EXPECT_EQ(s->to_json(), c.expected.to_json()) << c.stored;
        std::vector<std::string> keys;
        for (const auto& line : logs.find("stored setting unreadable; its default is used")) {
            // A line without a key becomes "?", which fails the comparison instead of reading
            // through a null pointer.
            keys.push_back(line.field("key") != nullptr ? *line.field("key") : "?");
        }
        EXPECT_EQ(keys, c.keys) << c.stored;
        EXPECT_EQ(raw().value("SELECT value FROM settings"), c.stored);  // the load never writes
    }
}

TEST_F(SettingsStoreTest, UnknownKeysAreDroppedAtTheNextSave) {
    // Settings has no place for an unknown key, so the load cannot carry it over to the save.
    put(R"({"future":1,"onboardingDone":true})");
    auto s = store().load_settings();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(store().save_settings(*s).has_value());
    EXPECT_EQ(raw().value("SELECT value FROM settings").find("future"), std::string::npos);
}

// A value damaged so that the strict reader refuses the whole text (nested past its
// limit, a key given twice, a byte that is not UTF-8) costs only itself too: the text is
// read leniently (logged once, saying what the strict reader refused), then value by
// value; the next save keeps everything else.
TEST_F(SettingsStoreTest, AValueTheStrictReaderRefusesCostsOnlyItself) {
    // These values differ from the ones a failed load would give, so falling back to the defaults
    // as a whole would show.
    Settings mine;
    mine.ui_language = "de";
    mine.languages = {Language::En, Language::Ja};
    mine.onboarding_done = true;
    mine.overlay.font_scale = 1.25F;
    const auto with = [&](auto change) {
        Settings s = mine;
        change(s);
        return s;
    };
    // 300 levels pass the reader's limit of 256, but the brackets are balanced, so SQLite's json()
    // still accepts the text.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        const char* name;
        std::string sql;      // the damage done to the stored document
        Settings expected;
        std::vector<std::string> unreadable;  // keys logged, in order
        const char* refused;  // a part of the strict reader's refusal as logged
    };
    // The 80,000 levels are put in by replacing a small '[0]', because SQLite's json() has a
    // nesting limit of its own. The duplicate keys are made by cutting off the closing brace and
    // appending a second entry. A bad byte is read as U+FFFD: in a free text that is still a
    // value, but in a fixed word such as "auto" it makes an unknown word, so both settings holding
    // it fall to their defaults.
    const Case cases[] = {
        {"a value nested too deep", "UPDATE settings SET value = json_set(value, '$.region', json('" + deep + "'))",
         mine, {"$.region"}, "nesting deeper than 256 levels"},
        {"nested too deep in a nested record",
         "UPDATE settings SET value = json_set(value, '$.overlay.autoHideControlsMs', json('" + deep + "'))", mine,
         {"$.overlay.autoHideControlsMs"}, "nesting deeper than 256 levels"},
        {"nested far too deep under a key this version does not have",
         "UPDATE settings SET value = json_set(value, '$.future', json('[0]'));"
         "UPDATE settings SET value = replace(value, '[0]', '" + std::string(80'000, '[') +
             std::string(80'000, ']') + "')",
         mine, {}, "nesting deeper than 256 levels"},
        // A key given twice keeps its last value, as the JSON library and the web UI read it.
        {"a key given twice", R"(UPDATE settings SET value = substr(value, 1, length(value) - 1) || ',"region":"china"}')",
         with([](Settings& s) { s.region = Region::China; }), {}, "duplicate field `region`"},
        {"a key given twice, the last unreadable",
         R"(UPDATE settings SET value = substr(value, 1, length(value) - 1) || ',"uiLanguage":7}')",
         with([](Settings& s) { s.ui_language = Settings::defaults().ui_language; }), {"$.uiLanguage"},
         "duplicate field `uiLanguage`"},
        {"a byte that is not UTF-8 in a word (both words \"auto\")",
         R"(UPDATE settings SET value = replace(value, '"auto"', '"au' || CAST(X'FF' AS TEXT) || 'to"'))", mine,
         {"$.overlayPolicy", "$.region"}, "ill-formed UTF-8"},
        {"a byte that is not UTF-8 in a text",
         R"(UPDATE settings SET value = replace(value, '"de"', '"d' || CAST(X'FF' AS TEXT) || 'e"'))",
         with([](Settings& s) { s.ui_language = "d\uFFFDe"; }), {}, "ill-formed UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes a clean document again, so damage from the case before does not add up.
        ASSERT_TRUE(store().save_settings(mine).has_value());
        raw().exec(c.sql);
        // Taken after the damage and before the load, as the text that must still be there
        // afterwards.
        const std::string damaged = raw().value("SELECT value FROM settings");
        ::qx::testing::LogCapture logs;
        auto loaded = store().load_settings();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->to_json(), c.expected.to_json());
        const auto lenient = logs.find("stored settings read leniently");
        // One line for the document, however many values turn out unreadable. It is expected also
        // where no value is lost, as with a deep value under an unknown key.
        ASSERT_EQ(lenient.size(), 1U);
        EXPECT_EQ(lenient[0].level, log::Level::warn);
        ASSERT_NE(lenient[0].field("error"), nullptr);
        EXPECT_NE(lenient[0].field("error")->find(c.refused), std::string::npos) << *lenient[0].field("error");
        // The bound matters for the 80,000-level case, where the stored text itself is over
        // 160,000 bytes long.
        EXPECT_LE(lenient[0].field("error")->size(), 1000U);
        std::vector<std::string> keys;
        for (const auto& line : logs.find("stored setting unreadable; its default is used")) {
            keys.push_back(line.field("key") != nullptr ? *line.field("key") : "?");
        }
        EXPECT_EQ(keys, c.unreadable);
        EXPECT_EQ(raw().value("SELECT value FROM settings"), damaged);  // the load never writes
        // The next save writes what was read.
        ASSERT_TRUE(store().save_settings(*loaded).has_value());
        auto again = store().load_settings();
        ASSERT_TRUE(again.has_value());
        // Now the damage is gone for good: a region doubled with "china" stays China, and a value
        // that was unreadable is stored as its default.
        EXPECT_EQ(again->to_json(), c.expected.to_json());
    }
}

// However long an unreadable value, the log shows only its first characters.
TEST_F(SettingsStoreTest, TheLogShowsOnlyTheStartOfAnUnreadableValue) {
    const std::string word = "europe" + std::string(100'000, 'x');
    // The same long word goes into three settings. It is no region and no true or false, but it is
    // a valid language text, so two lines are logged and not three.
    put(R"({"onboardingDone":true,"region":")" + word + R"(","uiLanguage":")" + word + R"(","polishEnabled":")" +
        word + R"("})");
    ::qx::testing::LogCapture logs;
    auto s = store().load_settings();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(s->onboarding_done);
    EXPECT_EQ(s->ui_language, word);  // any text is a language tag
    const auto lines = logs.find("stored setting unreadable; its default is used");
    ASSERT_EQ(lines.size(), 2U);
    for (const auto& line : lines) {
        ASSERT_NE(line.field("error"), nullptr);
        const std::string& error = *line.field("error");
        // The start of the word must be visible and an ellipsis must mark the cut; together with
        // the length limit this keeps 100,000 characters out of the log.
        EXPECT_NE(error.find("europexxx"), std::string::npos) << error.substr(0, 200);
        EXPECT_NE(error.find("\u2026"), std::string::npos) << error.substr(0, 200);
        EXPECT_LT(error.size(), 200U) << error.substr(0, 200);
    }
}

TEST_F(SettingsStoreTest, StoredTextThatIsNotJsonIsASerializationError) {
    // The defaults follow (the engine starts from them), and the log keeps the text the
    // next save replaces.
    for (const char* text : {"", "{", R"({"languages":{"mine":"en"})", R"({"a":1} x)"}) {
        put(text);
        ::qx::testing::LogCapture logs;
        auto s = store().load_settings();
        // The load reports an error here instead of handing back defaults, so the caller can tell
        // this from a missing row.
        ASSERT_FALSE(s.has_value()) << text;
        EXPECT_EQ(s.error().kind(), StoreError::Kind::Serialization) << text;
        const auto lines = logs.find("stored settings are not JSON; the defaults are used");
        ASSERT_EQ(lines.size(), 1U) << text;
        EXPECT_EQ(lines[0].level, log::Level::warn);
        ASSERT_NE(lines[0].field("text"), nullptr);
        EXPECT_EQ(*lines[0].field("text"), text);
        ASSERT_NE(lines[0].field("error"), nullptr);
        EXPECT_NE(lines[0].field("error")->find("parse error"), std::string::npos) << *lines[0].field("error");
        EXPECT_EQ(raw().value("SELECT value FROM settings"), text);  // the load never writes
    }
    // A long one only in part.
    put(std::string(10'000, '{'));
    ::qx::testing::LogCapture logs;
    ASSERT_FALSE(store().load_settings().has_value());
    const auto lines = logs.find("stored settings are not JSON; the defaults are used");
    ASSERT_EQ(lines.size(), 1U);
    ASSERT_NE(lines[0].field("text"), nullptr);
    // The first 4096 of the 10,000 characters are kept, then an ellipsis.
    EXPECT_EQ(*lines[0].field("text"), std::string(4096, '{') + "\u2026");
    // A value that is not text is a database error.
    raw().exec("UPDATE settings SET value = X'7B7D'");  // a blob
    auto s = store().load_settings();
    ASSERT_FALSE(s.has_value());
    // The column's type is what is refused, so the kind is Sqlite and not Serialization.
    EXPECT_EQ(s.error().kind(), StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace qx::store::testing
