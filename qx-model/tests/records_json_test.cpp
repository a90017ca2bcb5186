#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/model/meeting_recap.hpp"
#include "qx/model/settings.hpp"

namespace qx {
namespace {

constexpr const char* kDefaultSettings =
    R"({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,)"
    R"("speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},)"
    R"("overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},)"
    R"("hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S",)"
    R"("pause":"Alt+Super+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,)"
    R"("voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,)"
    R"("listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false})";

TEST(SettingsJson, DefaultsAreWrittenByteForByte) {
    EXPECT_EQ(Settings::defaults().to_json(), kDefaultSettings);
    EXPECT_EQ(std::string(kDefaultSettings).size(), 651U);
    auto back = Settings::parse(kDefaultSettings);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, Settings::defaults());
}

TEST(SettingsJson, FontScaleIsShortestFloatTextAndNonFiniteIsNull) {
    Settings s;
    s.overlay.font_scale = 1.1F;
    EXPECT_NE(s.to_json().find(R"("fontScale":1.1,)"), std::string::npos);
    s.overlay.font_scale = 2.0F;
    EXPECT_NE(s.to_json().find(R"("fontScale":2.0,)"), std::string::npos);
    s.overlay.font_scale = std::numeric_limits<float>::infinity();
    EXPECT_NE(s.to_json().find(R"("fontScale":null,)"), std::string::npos);
    EXPECT_FALSE(Settings::parse(s.to_json()).has_value());
}

TEST(SettingsJson, OptionalKeysOfNestedRecordsTakeTheirDefaults) {
    auto cs = channel_state_from_json(nlohmann::json::parse(
        R"({"subtitles":false,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":150})"));
    ASSERT_TRUE(cs.has_value()) << cs.error();
    EXPECT_FALSE(cs->mic_muted);
    EXPECT_EQ(cs->original_volume_percent, 150);
    EXPECT_EQ(cs->speak_mode, SpeakMode::Continuous);

    auto hk = hotkeys_from_json(nlohmann::json::parse(R"(["a","b","c",""])"));
    ASSERT_TRUE(hk.has_value()) << hk.error();
    EXPECT_EQ(hk->pause, "");
    EXPECT_EQ(hk->toggle_mic, "Ctrl+Alt+M");
    EXPECT_FALSE(hotkeys_from_json(nlohmann::json::parse(R"(["a","b","c"])")).has_value());
    EXPECT_FALSE(hotkeys_from_json(nlohmann::json::parse(R"(["a","b","c","d","e","f"])")).has_value());
}

TEST(SettingsJson, RejectsWrongWordsNumbersAndTypes) {
    const char* bad[] = {
        R"({"subtitles":true,"listen":true,"speakMode":"PushToTalk","pushToTalkPressed":false,"originalVolumePercent":20})",
        R"({"subtitles":true,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":20.0})",
        R"({"subtitles":true,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":256})",
        R"({"subtitles":true,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":-1})",
        R"({"subtitles":1,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":1})",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(channel_state_from_json(nlohmann::json::parse(text)).has_value()) << text;
    }
    EXPECT_FALSE(language_pair_from_json(nlohmann::json::parse(R"({"mine":"auto","theirs":"en"})")).has_value());
    auto ov = overlay_settings_from_json(nlohmann::json::parse(R"({"fontScale":2,"autoHideControlsMs":2000})"));
    ASSERT_TRUE(ov.has_value()) << ov.error();
    EXPECT_EQ(ov->font_scale, 2.0F);
    EXPECT_FALSE(
        overlay_settings_from_json(nlohmann::json::parse(R"({"fontScale":1,"autoHideControlsMs":2000.5})")).has_value());
}

TEST(SettingsJson, DeepArrayElementIsAParseError) {
    // The array form of Settings, its first element nested far too deep.
    for (std::size_t depth : {10'000u, 1'000'000u}) {
        const std::string text = "[" + std::string(depth, '[') + std::string(depth, ']') + "]";
        auto parsed = Settings::parse(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(fmt::format("parse error at line 1, column {}: nesting deeper than {} levels",
                                                  json::kMaxDepth + 1, json::kMaxDepth)),
                  std::string::npos)
            << parsed.error();
    }
}

TEST(LanguagePairJson, WritesAndReads) {
    LanguagePair p{Language::Yue, Language::Ceb};
    EXPECT_EQ(p.to_json(), R"({"mine":"yue","theirs":"ceb"})");
    auto back = LanguagePair::parse(R"({"theirs":"ceb","x":1,"mine":{"yue":null}})");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, p);
    auto missing = LanguagePair::parse(R"({"mine":"en"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("missing field `theirs`"), std::string::npos) << missing.error();
}

TEST(MeetingRecapJson, WritesNullsAndReadsOptionalKeys) {
    EXPECT_EQ(MeetingRecap{}.to_json(), R"({"bullets":[],"actionItems":[]})");
    MeetingRecap r{{"one"}, {ActionItem{std::nullopt, "do it", std::nullopt, false}}};
    EXPECT_EQ(r.to_json(), R"({"bullets":["one"],"actionItems":[{"owner":null,"text":"do it","due":null,"done":false}]})");
    auto back = MeetingRecap::parse(R"({"actionItems":[{"text":"do it","done":false,"extra":1}],"bullets":["one"]})");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(MeetingRecap::parse(R"({"bullets":[]})").has_value());
    EXPECT_FALSE(MeetingRecap::parse(R"({"bullets":[],"actionItems":[{"text":"x"}]})").has_value());
    EXPECT_FALSE(MeetingRecap::parse(R"({"bullets":[],"actionItems":[]} x)").has_value());
}

TEST(GlossaryTermJson, KeysInOrder) {
    GlossaryTerm t{"g1", "API", std::nullopt, GlossaryMode::KeepOriginal, GlossaryScope::Team,
                   Language::En, Language::Zh, 3, std::nullopt, 1700};
    nlohmann::ordered_json j = t;
    EXPECT_EQ(json::dump(j),
              R"({"id":"g1","source":"API","target":null,"mode":"keepOriginal","scope":"team","sourceLang":"en",)"
              R"("targetLang":"zh","hitCount":3,"lastHitUnixMs":null,"createdAtUnixMs":1700})");
}

}  // namespace
}  // namespace qx
