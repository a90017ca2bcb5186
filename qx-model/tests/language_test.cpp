#include "qx/model/language.hpp"

#include <gtest/gtest.h>

#include "qx/model/channel.hpp"
#include "qx/model/provider_kind.hpp"

namespace qx {
namespace {

TEST(Language, ParsesExactlyTheSixtyCodes) {
    for (std::size_t i = 0; i < kLanguageCount; ++i) {
        auto parsed = parse_language(kLanguageCodes[i]);
        ASSERT_TRUE(parsed.has_value()) << kLanguageCodes[i];
        EXPECT_EQ(static_cast<std::size_t>(*parsed), i);
        EXPECT_EQ(language_code(*parsed), kLanguageCodes[i]);
    }
    EXPECT_EQ(parse_language("yue"), Language::Yue);
    EXPECT_EQ(static_cast<int>(Language::Yue), 9);
    EXPECT_EQ(static_cast<int>(Language::Fil), 28);
    EXPECT_EQ(static_cast<int>(Language::Ast), 32);
    EXPECT_EQ(static_cast<int>(Language::Ceb), 38);
    for (const char* bad : {"auto", "zh-CN", "EN", "", "xx", "yu"}) {
        EXPECT_FALSE(parse_language(bad).has_value()) << bad;
    }
    EXPECT_EQ(language_code(Language::Uk), "uk");
    EXPECT_FALSE(language_code(Language::Auto).has_value());
    EXPECT_FALSE(language_code(static_cast<Language>(60)).has_value());
}

TEST(Language, SpeechSupportedBelowThirtyExceptCantonese) {
    struct Case {
        Language lang;
        bool supported;
    };
    for (auto [lang, supported] : {Case{Language::Zh, true}, Case{Language::Yue, false},
                                   Case{Language::Fa, true}, Case{Language::El, false},
                                   Case{Language::Uk, false}, Case{Language::Auto, false}}) {
        EXPECT_EQ(speech_supported(lang), supported) << static_cast<int>(lang);
    }
}

TEST(Channel, WordsAndParsing) {
    EXPECT_EQ(channel_word(Channel::Them), "them");
    EXPECT_EQ(channel_word(Channel::Me), "me");
    EXPECT_EQ(static_cast<int>(Channel::Them), 0);
    EXPECT_EQ(static_cast<int>(Channel::Me), 1);
    EXPECT_EQ(parse_channel("me"), Channel::Me);
    EXPECT_FALSE(parse_channel("Me").has_value());
}

TEST(ProviderKind, WordsRoundTrip) {
    for (int i = 0; i <= 4; ++i) {
        auto k = static_cast<ProviderKind>(i);
        EXPECT_EQ(parse_provider_kind(provider_kind_word(k)), k);
    }
    EXPECT_EQ(provider_kind_word(ProviderKind::OpenAi), "openai");
    EXPECT_EQ(provider_kind_word(ProviderKind::Seed), "seed");
    EXPECT_FALSE(parse_provider_kind("OpenAI").has_value());
}

}  // namespace
}  // namespace qx
