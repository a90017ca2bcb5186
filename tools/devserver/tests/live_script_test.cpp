/*
 * Checks the scripted meeting without a server or socket: the choice of line by language and
 * index, the pacing by granule position, and the size of the generated speech. The pacing test
 * feeds one answerer a rising series of page times, so its steps depend on those before them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qx/devserver/live_script.hpp"

namespace qx::devserver {
namespace {

using namespace std::chrono_literals;

// The reverse of the division in on_page; the answerer looks at no other field of the page.
qx::testing::OggPageSeen page_at(std::uint64_t ms) {
    qx::testing::OggPageSeen page;
    page.granule = ms * 48;
    return page;
}

TEST(LiveScript, LinesComeInTheLanguageAskedForWithEnglishForTheRest) {
    // Covers a region after a hyphen and after an underscore, upper case, an unknown code, an
    // empty code, and an index one past the end, which wraps to the first line.
    const struct {
        const char* code;
        std::size_t n;
        const char* line;
    } cases[] = {
        {"en", 0, "Good morning, everyone, thanks for joining."},
        {"zh-CN", 1, "我们先从发布计划开始。"},
        {"pt_BR", 0, "Bom dia a todos, obrigado por participarem."},
        {"DE", 3, "Kannst du die neuesten Zahlen teilen?"},
        {"sw", 0, "Good morning, everyone, thanks for joining."},
        {"", 0, "Good morning, everyone, thanks for joining."},
        {"en", script_length(), "Good morning, everyone, thanks for joining."},
    };
    for (const auto& c : cases) EXPECT_EQ(script_line(c.code, c.n), c.line) << c.code << " " << c.n;
}

TEST(LiveScript, TheAnswererPacesLinesByTheAudioHeard) {
    LiveAnswerer answer({.source = "en", .target = "fr", .first_line = 1000ms, .line_spacing = 3000ms});
    EXPECT_TRUE(answer.on_page(page_at(0)).empty());
    EXPECT_TRUE(answer.on_page(page_at(980)).empty());
    // A page without a granule position says nothing about time.
    qx::testing::OggPageSeen continued;
    continued.granule = ~std::uint64_t{0};
    EXPECT_TRUE(answer.on_page(continued).empty());

    const auto first = answer.on_page(page_at(1000));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(nlohmann::json::parse(first.front())["type"], "input_audio_buffer.speech_started");
    EXPECT_EQ(nlohmann::json::parse(first.back())["type"], "response.done");
    std::string text;
    // Joined in order, the deltas must give back the line with its spaces intact.
    for (const auto& e : first) {
        const auto j = nlohmann::json::parse(e);
        if (j["type"] == "response.text.delta") text += j["delta"].get<std::string>();
    }
    EXPECT_EQ(text, "Bonjour à tous, merci d'être là.");

    // The line at 1000 made the next one due at 4000, so 3900 is still too early.
    EXPECT_TRUE(answer.on_page(page_at(3900)).empty());
    EXPECT_FALSE(answer.on_page(page_at(4000)).empty());
    // A jump in the audio gives one line, not one per missed slot.
    EXPECT_FALSE(answer.on_page(page_at(60000)).empty());
    // After the jump the next line is due at 63000.
    EXPECT_TRUE(answer.on_page(page_at(61000)).empty());
    EXPECT_EQ(answer.lines(), 3U);
}

TEST(LiveScript, SpeechIsWholeSamplesOfAFewTenthsOfASecondPerWord) {
    const std::string short_line = speech_pcm("Hi there");
    const std::string long_line = speech_pcm("one two three four five six");
    EXPECT_EQ(short_line.size() % 2, 0U);
    // Two words of 3600 samples at 2 bytes each: 14400 bytes.
    EXPECT_EQ(short_line.size(), 2U * 24000 * 15 / 100 * 2);
    EXPECT_EQ(long_line.size(), 6U * 24000 * 15 / 100 * 2);
    // Has no spaces, so its words are estimated from the number of characters.
    EXPECT_FALSE(speech_pcm("很好，我们下周再开会。").empty());
}

}  // namespace
}  // namespace qx::devserver
