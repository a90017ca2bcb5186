#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
        // A document that does not read as Settings falls back to the defaults whole.
        {R"({"onboardingDone":true,"defaultChannels":{"speakMode":"PushToTalk"}})", Settings::defaults()},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":20.0}})", Settings::defaults()},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":256}})", Settings::defaults()},
        {R"({"onboardingDone":true,"defaultChannels":{"originalVolumePercent":-1}})", Settings::defaults()},
        {R"({"onboardingDone":true,"overlay":{"autoHideControlsMs":2000.5}})", Settings::defaults()},
        {R"({"onboardingDone":true,"region":null})", Settings::defaults()},
        {R"({"onboardingDone":true,"languages":{"mine":"auto"}})", Settings::defaults()},
        {R"({"onboardingDone":true,"overlay":{"fontScale":null}})", Settings::defaults()},
        {R"("text")", Settings::defaults()},
    };
    for (const auto& c : cases) {
        put(c.stored);
        auto s = store().load_settings();
        ASSERT_TRUE(s.has_value()) << c.stored << ": " << s.error().message();
        EXPECT_EQ(*s, c.expected) << c.stored;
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
