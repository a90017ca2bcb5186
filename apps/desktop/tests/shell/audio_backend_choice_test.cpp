/*
 * Checks which audio backend the shell picks and what it logs on the way, through
 * audio_backend_factory(choice)() and choose_audio_backend(choice). Two tests fill an
 * AudioBackendChoice by hand, so neither the environment nor the real kit takes part in them; the
 * last one reads both with from_environment. A LogCapture has to be in place before the choice is
 * made, because the checks cover the returned object and the logged lines together.
 */
#include "qx/desktop/shell/audio_backend_choice.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/audio/fake_backend.hpp"
#include "qx/testing/log_capture.hpp"
#include "scripted_backend.hpp"

namespace qx::desktop {
namespace {

TEST(AudioBackendChoice, OnlyASingleOneAsksForTheFakeBackendAndOnlyKitVersionOneGivesTheKitBackend) {
    struct Case {
        const char* name;
        std::optional<std::string> fake_audio;
        std::optional<std::int32_t> kit_version;
        bool has_maker;
        bool kit;                    // the kit backend was chosen (else the fake one)
        const char* logged_error;    // the `error` of "macOS audio backend unavailable", or none
    };
    // The fake is asked for only by the exact text "1", with no trimming and no number parsing: "
    // 1" and "01" both end at the kit. An error is expected only where the kit was wanted and
    // could not be used, so "fake asked, no kit" expects none. A kit version that is absent
    // appears as ABI 0 in the message.
    const std::vector<Case> cases = {
        {"fake asked, kit ready", "1", 1, true, false, nullptr},
        {"fake asked, no kit", "1", std::nullopt, false, false, nullptr},
        {"true", "true", 1, true, true, nullptr},
        {"01", "01", 1, true, true, nullptr},
        {"blank around 1", " 1", 1, true, true, nullptr},
        {"empty", "", 1, true, true, nullptr},
        {"unset, kit 1", std::nullopt, 1, true, true, nullptr},
        {"unset, kit 2", std::nullopt, 2, true, false, "platform error -10: QXAudioKit ABI 2, expected 1"},
        {"unset, kit -1", std::nullopt, -1, true, false, "platform error -10: QXAudioKit ABI -1, expected 1"},
        {"unset, no kit", std::nullopt, std::nullopt, false, false, "platform error -10: QXAudioKit ABI 0, expected 1"},
        {"true, no kit", "true", std::nullopt, false, false, "platform error -10: QXAudioKit ABI 0, expected 1"},
        {"kit 1 without its backend", std::nullopt, 1, false, false,
         "platform error -10: QXAudioKit backend not in this build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so that pointer equality below proves the factory returned
        // what the maker gave.
        auto kit_backend = std::make_shared<engine::test::ScriptedBackend>();
        AudioBackendChoice choice{.fake_audio = c.fake_audio, .kit_version = c.kit_version};
        // Without this the maker stays an empty function, which even version 1 cannot make up for;
        // see the last row.
        if (c.has_maker) {
            choice.make_kit_backend = [kit_backend]
                -> std::expected<std::shared_ptr<audio::AudioBackend>, audio::AudioError> { return kit_backend; };
        }

        qx::testing::LogCapture logs(log::Level::info);
        const auto backend = audio_backend_factory(choice)();
        ASSERT_TRUE(backend);
        if (c.kit) {
            EXPECT_EQ(backend, kit_backend);
        } else {
            EXPECT_TRUE(std::dynamic_pointer_cast<audio::FakeBackend>(backend));
            // The notice is expected exactly once whether the fake was asked for or fallen back
            // to, hence a capture at info level.
            EXPECT_EQ(logs.find("using the fake audio backend (no real capture or playback)").size(), 1U);
        }
        const auto unavailable = logs.find("macOS audio backend unavailable");
        if (c.logged_error) {
            ASSERT_EQ(unavailable.size(), 1U);
            EXPECT_TRUE(logs.contains(log::Level::error, "qx_engine::engine", "macOS audio backend unavailable"));
            ASSERT_TRUE(unavailable[0].field("error"));
            EXPECT_EQ(*unavailable[0].field("error"), c.logged_error);
        } else {
            EXPECT_TRUE(unavailable.empty());
        }
    }
}

// Here the version is accepted and the failure comes from the maker itself. The -10 and the text
// of its Platform error must both turn up in the logged field.
TEST(AudioBackendChoice, AKitBackendTheKitRefusesIsLoggedAndTheFakeBackendUsed) {
    AudioBackendChoice choice{.kit_version = 1};
    choice.make_kit_backend = []() -> std::expected<std::shared_ptr<audio::AudioBackend>, audio::AudioError> {
        return std::unexpected(audio::AudioError{audio::AudioError::Platform{-10, "no audio platform is bound"}});
    };
    qx::testing::LogCapture logs(log::Level::info);
    const auto backend = audio_backend_factory(choice)();
    EXPECT_TRUE(std::dynamic_pointer_cast<audio::FakeBackend>(backend));
    const auto unavailable = logs.find("macOS audio backend unavailable");
    ASSERT_EQ(unavailable.size(), 1U);
    EXPECT_EQ(*unavailable[0].field("error"), "platform error -10: no audio platform is bound");
}

TEST(AudioBackendChoice, FromTheEnvironmentTheKitOfVersionOneGivesItsBackend) {
    ::unsetenv("QX_FAKE_AUDIO");
    EXPECT_FALSE(AudioBackendChoice::from_environment().fake_audio);
    ::setenv("QX_FAKE_AUDIO", " 1", 1);
    // Read once while the variable is set; it is unset again before any check, so a failure leaves
    // nothing behind for later tests. The leading blank must survive the reading.
    const auto choice = AudioBackendChoice::from_environment();
    ::unsetenv("QX_FAKE_AUDIO");
    EXPECT_EQ(choice.fake_audio, " 1");
    // The kit in this build speaks version 1, which alone decides: its backend is taken
    // and nothing is logged.
    EXPECT_EQ(choice.kit_version, 1);
    ASSERT_TRUE(choice.make_kit_backend);
    qx::testing::LogCapture logs(log::Level::info);
    // The fake_audio value is still " 1" at this point, which does not ask for the fake, so the
    // kit has to be chosen.
    const auto backend = choose_audio_backend(choice);
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(std::dynamic_pointer_cast<audio::FakeBackend>(backend));
    EXPECT_TRUE(logs.find("macOS audio backend unavailable").empty());
}

}  // namespace
}  // namespace qx::desktop
