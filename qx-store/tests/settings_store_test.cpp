#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/testing/log_capture.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

class SettingsStoreTest : public StoreTest {
protected:
    void put(const std::string& value) {
        auto db = raw();
        db.exec("INSERT OR REPLACE INTO settings(key, value) VALUES ('settings', '" + value + "')");
    }
};

TEST_F(SettingsStoreTest, NoRowLoadsDefaultsWithoutWriting) {
    auto s = store().load_settings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsStoreTest, SaveWritesTheDocumentAndReplacesIt) {
    ASSERT_TRUE(store().save_settings(Settings::defaults()).has_value());
    EXPECT_EQ(raw().value("SELECT value FROM settings WHERE key = 'settings'"), Settings::defaults().to_json());
    Settings s;
    s.languages = {Language::En, Language::Ja};
    s.listen_output_device = "dev-1";
    s.voice_clone_consent_unix_ms = 1'700'000'000'123ULL;
    s.overlay.font_scale = 1.25F;
    s.onboarding_done = true;
    ASSERT_TRUE(store().save_settings(s).has_value());
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM settings"), 1);
    auto back = store().load_settings();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

TEST_F(SettingsStoreTest, NonFiniteFontScaleIsRefusedAndNothingIsStored) {
    Settings good;
    good.onboarding_done = true;
    ASSERT_TRUE(store().save_settings(good).has_value());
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
    both_en.languages = {Language::En, Language::En};
    Settings arr_langs;
    arr_langs.languages = {Language::En, Language::Ja};
    Settings never;
    never.overlay_policy = OverlayPolicy::Never;
    Settings empty_binding;
    empty_binding.hotkeys.toggle_session = "";
    Settings int_font;
    int_font.overlay.font_scale = 2.0F;
    Settings top_array;
    top_array.region = Region::China;
    std::string array_doc = Settings::defaults().to_json();
    {
        // The 14 values in key order as a top-level array.
        auto j = nlohmann::ordered_json::parse(array_doc);
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (auto& [k, v] : j.items()) arr.push_back(k == "region" ? nlohmann::ordered_json("china") : v);
        array_doc = arr.dump();
    }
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
        EXPECT_EQ(s->to_json(), c.expected.to_json()) << c.stored;
        EXPECT_EQ(raw().value("SELECT value FROM settings"), c.stored);  // the load never writes
    }
}

TEST_F(SettingsStoreTest, OneUnreadableValueCostsOnlyItself) {
    // The user's settings, then a region word this version does not know.
    Settings mine;
    mine.ui_language = "de";
    mine.languages = {Language::En, Language::Ja};
    mine.onboarding_done = true;
    mine.voice_clone_consent_unix_ms = 1'700'000'000'000ULL;
    mine.hotkeys.toggle_session = "Ctrl+Shift+1";
    ASSERT_TRUE(store().save_settings(mine).has_value());
    raw().exec(R"(UPDATE settings SET value = json_set(value, '$.region', 'europe'))");
    ::qx::testing::LogCapture logs;
    auto loaded = store().load_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->to_json(), mine.to_json());  // the region at its default, "auto"
    const auto lines = logs.find("stored setting unreadable; its default is used");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    ASSERT_NE(lines[0].field("key"), nullptr);
    EXPECT_EQ(*lines[0].field("key"), "$.region");
    ASSERT_NE(lines[0].field("error"), nullptr);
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
    Settings done;
    done.onboarding_done = true;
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
        for (auto& [k, v] : j.items()) arr.push_back(k == "region" ? nlohmann::ordered_json("europe") : v);
        top_array = arr.dump();
    }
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
            keys.push_back(line.field("key") != nullptr ? *line.field("key") : "?");
        }
        EXPECT_EQ(keys, c.keys) << c.stored;
        EXPECT_EQ(raw().value("SELECT value FROM settings"), c.stored);  // the load never writes
    }
}

TEST_F(SettingsStoreTest, UnknownKeysAreDroppedAtTheNextSave) {
    put(R"({"future":1,"onboardingDone":true})");
    auto s = store().load_settings();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(store().save_settings(*s).has_value());
    EXPECT_EQ(raw().value("SELECT value FROM settings").find("future"), std::string::npos);
}

TEST_F(SettingsStoreTest, StoredTextThatIsNotJsonIsASerializationError) {
    for (const char* text : {"", "{", R"({"a":1,"a":2})"}) {
        put(text);
        auto s = store().load_settings();
        ASSERT_FALSE(s.has_value()) << text;
        EXPECT_EQ(s.error().kind(), StoreError::Kind::Serialization) << text;
    }
    // Nested far deeper than the reader goes, under a key the defaults lack: refused
    // when read, so the merge never walks it.
    put(R"({"x":)" + std::string(80'000, '[') + std::string(80'000, ']') + "}");
    auto deep = store().load_settings();
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind(), StoreError::Kind::Serialization);
    EXPECT_NE(deep.error().message().find("nesting deeper than"), std::string::npos) << deep.error().message();
    // A value that is not text is a database error.
    raw().exec("UPDATE settings SET value = X'7B7D'");  // a blob
    auto s = store().load_settings();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace qx::store::testing
