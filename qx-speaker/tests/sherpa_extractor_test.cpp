// The real sherpa-onnx extractor with a tiny generated model and speech of two
// generated voices. Skipped, saying why, where the build could not make the assets.

#include "qx/speaker/sherpa_extractor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qx/speaker/speaker_labeler.hpp"
#include "qx/testing/temp_dir.hpp"
#include "speaker_test_support.hpp"

namespace qx::speaker {
namespace {

struct SherpaTest : ::testing::Test {
    std::filesystem::path assets;
    void SetUp() override {
        auto dir = test::assets();
        if (!dir) GTEST_SKIP() << "no generated model and voices (python3-onnx, espeak-ng or sox missing)";
        if (auto available = sherpa_available(); !available) GTEST_SKIP() << "no sherpa-onnx: " << available.error();
        assets = *dir;
    }
};

TEST_F(SherpaTest, ModelMetadataIsCheckedBeforeTheLibrarySeesIt) {
    qx::testing::TempDir tmp;
    std::ofstream(tmp.path() / "garbage.onnx") << "\xff\xff\xff\xff not a model";
    {
        // The real model cut short in the middle of its graph.
        std::ifstream in(assets / "voiceprint.onnx", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(tmp.path() / "cut.onnx", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Case {
        std::filesystem::path model;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {assets / "voiceprint.onnx", ""},
        {assets / "no-language.onnx", "model metadata lacks language"},
        {assets / "no-dim.onnx", "model metadata lacks output_dim"},
        {assets / "wrong-dim.onnx", "output_dim 64 but the model's output has 32 values"},
        {assets / "unknown-framework.onnx", "unsupported model framework \"nemo9\""},
        {assets / "bad-normalize.onnx", "unsupported feature_normalize_type \"per-utterance\""},
        {tmp.path() / "garbage.onnx", "not an ONNX model"},
        {tmp.path() / "cut.onnx", "not an ONNX model"},
    };
    for (const Case& c : cases) {
        const auto checked = check_embedding_model(c.model);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.model;
    }
    // Random bytes are refused, never read out of bounds.
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(rng() % 64, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        std::ofstream(tmp.path() / "random.onnx", std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE(check_embedding_model(tmp.path() / "random.onnx"));
    }
}

// The library ends the process on some broken models (a missing key) and crashes on
// others (an unknown framework), so each attempt runs in a child process that must
// end normally with the model refused.
TEST_F(SherpaTest, BrokenModelsAreRefusedWithoutEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"no-language.onnx", "no-dim.onnx", "unknown-framework.onnx", "bad-normalize.onnx"}) {
        const auto model = assets / name;
        EXPECT_EXIT(
            {
                auto opened = SherpaExtractor::open(model);
                std::exit(opened ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "")
            << name;
    }
}

TEST_F(SherpaTest, EmbeddingsAreUnitVectorsOfTheModelsDimension) {
    auto ex = SherpaExtractor::open(assets / "voiceprint.onnx");
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ((*ex)->dimension(), 32);
    auto rs = audio::Resampler::create(48000, 16000);
    std::vector<float> speech;
    ASSERT_TRUE(rs->process(test::read_wav(assets / "voices" / "m1.wav"), speech));
    const auto e = (*ex)->embed(speech);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e->size(), 32U);
    float sum = 0;
    for (float v : *e) sum += v * v;
    EXPECT_NEAR(sum, 1.0F, 1e-4);
    // The same samples give the same embedding.
    EXPECT_EQ((*ex)->embed(speech), e);
}

// Speech of a male and a female voice, four sentences each and alternating, with a
// pause after each, as the "them" stream would send it; one item per sentence.
std::map<std::string, std::string> label_two_voices(const std::filesystem::path& assets) {
    auto [link, queue] = speaker_channel();
    std::map<std::string, std::string> latest;
    std::mutex mutex;
    std::thread labels([&, queue = std::move(queue)]() mutable {
        run_speaker_labels(SpeakerLabelsConfig{.model = assets / "voiceprint.onnx",
                                               .queue = std::move(queue),
                                               .labels_active = link.labels_active,
                                               .apply = [&](const std::string& id, const std::string& key) {
                                                   std::lock_guard lock(mutex);
                                                   latest[id] = key;
                                               }});
    });
    link.send(SpeakerInput::Reset{});
    std::uint64_t at = 0;  // 48000 Hz samples sent
    for (int i = 1; i <= 4; ++i) {
        for (const char* voice : {"m", "f"}) {
            const std::string item = voice + std::to_string(i);
            auto audio = test::read_wav(assets / "voices" / (item + ".wav"));
            const std::uint64_t start_ms = at / 48;
            const std::uint64_t end_ms = start_ms + audio.size() / 48;
            test::append(audio, test::silence(0.6, 48000));
            // The provider reports the start first, the end when the sentence is over.
            link.send(SpeakerInput::Boundary{.end_ms = std::nullopt, .item_id = item, .start_ms = start_ms});
            for (std::size_t k = 0; k < audio.size(); k += 960) {
                const auto n = std::min<std::size_t>(960, audio.size() - k);
                link.send(SpeakerInput::Samples{std::vector<float>(audio.begin() + k, audio.begin() + k + n)});
            }
            at += audio.size();
            link.send(SpeakerInput::Boundary{.end_ms = end_ms, .item_id = item, .start_ms = start_ms});
        }
    }
    link = SpeakerLink{};
    labels.join();
    return latest;
}

TEST_F(SherpaTest, TwoVoicesGetTwoSpeakersConsistentlyOverRepeats) {
    const auto first = label_two_voices(assets);
    ASSERT_EQ(first.size(), 8U);
    std::set<std::string> male;
    std::set<std::string> female;
    for (const auto& [item, key] : first) (item[0] == 'm' ? male : female).insert(key);
    EXPECT_EQ(male.size(), 1U) << "every male sentence has the same speaker";
    EXPECT_EQ(female.size(), 1U) << "every female sentence has the same speaker";
    EXPECT_NE(*male.begin(), *female.begin());
    EXPECT_EQ(*male.begin(), "v1");  // the first voice heard
    EXPECT_EQ(label_two_voices(assets), first);
}

}  // namespace
}  // namespace qx::speaker
