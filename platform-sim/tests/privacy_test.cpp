/*
 * Checks the simulated permission services: OS version, microphone access, system audio access and
 * accessibility flags. A test first scripts what the user will answer, then makes a request, and
 * the completion arrives only when the world runs its queues. System audio is reached the way a
 * client would reach it, by opening a library and looking up its functions by name, so the tests
 * also cover a library or symbol that is absent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

class PrivacyTest : public ::testing::Test {
protected:
    // A completion's answers, in the order they arrived.
    static void answered(bool granted, void* context) { static_cast<std::vector<bool>*>(context)->push_back(granted); }

    struct SystemAudio {
        PrivacyPreflightFn preflight = nullptr;
        PrivacyRequestFn request = nullptr;
    };

    // The two symbols are looked up separately, so one pointer can be null while the other is not.
    // Without the library both stay null.
    SystemAudio look_up() {
        SystemAudio service;
        World::Library library = world.open_library(kPrivacyLibraryPath);
        if (library == nullptr) {
            return service;
        }
        service.preflight = reinterpret_cast<PrivacyPreflightFn>(world.find_symbol(library, kPrivacyPreflightSymbol));
        service.request = reinterpret_cast<PrivacyRequestFn>(world.find_symbol(library, kPrivacyRequestSymbol));
        return service;
    }

    World world;
    std::vector<bool> answers;
};

TEST_F(PrivacyTest, TheOsVersionIsComparedPartByPart) {
    world.set_os_version({14, 4, 0});
    struct Case {
        OsVersion asked;
        bool expected;
    };
    // Major decides first, then minor, then patch: 13.9.9 is older than 14.4.0 although its minor
    // and patch are larger, so a 14.4.0 system satisfies it.
    for (const Case c : {Case{{14, 4, 0}, true}, Case{{14, 3, 9}, true}, Case{{13, 9, 9}, true},
                         Case{{14, 4, 1}, false}, Case{{14, 5, 0}, false}, Case{{15, 0, 0}, false}}) {
        EXPECT_EQ(world.os_at_least(c.asked), c.expected) << c.asked.major << "." << c.asked.minor << "." << c.asked.patch;
    }
}

TEST_F(PrivacyTest, AMicrophoneRequestIsAnsweredOnTheGlobalQueueOnceTheUserDecides) {
    EXPECT_EQ(world.microphone_authorization(), mic_auth::kNotDetermined);
    world.set_microphone_answer(false);
    world.request_microphone_access(&answered, &answers);
    // The decision is stored during the request while the completion still waits on its queue, so
    // the status changes before the callback runs.
    EXPECT_EQ(world.microphone_authorization(), mic_auth::kDenied);
    EXPECT_TRUE(answers.empty());  // not before the world runs its queues
    world.run_until_idle();
    EXPECT_EQ(answers, std::vector<bool>{false});

    // Decided already: the answer comes without asking the user again.
    world.set_microphone_answer(true);
    world.request_microphone_access(&answered, &answers);
    world.run_until_idle();
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(world.microphone_authorization(), mic_auth::kDenied);
    // The second request is counted too, although its answer was already decided.
    EXPECT_EQ(world.microphone_requests(), 2);
}

TEST_F(PrivacyTest, AUserWhoNeverAnswersLeavesTheRequestOpen) {
    // An empty optional stands for a user who never decides: even 600 simulated seconds bring no
    // completion and no change of status.
    world.set_microphone_answer(std::nullopt);
    world.request_microphone_access(&answered, &answers);
    world.advance(std::chrono::seconds(600));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(world.microphone_authorization(), mic_auth::kNotDetermined);

    const SystemAudio service = look_up();
    ASSERT_NE(service.request, nullptr);
    world.set_system_audio_answer(std::nullopt);
    StringRef name = make_string(kSystemAudioService);
    service.request(name, nullptr, &answered, &answers);
    world.advance(std::chrono::seconds(600));
    EXPECT_TRUE(answers.empty());
    // Preflight answers 2 while nothing is decided; the request is still counted below even though
    // it got no answer.
    EXPECT_EQ(service.preflight(name, nullptr), 2);
    EXPECT_EQ(world.system_audio_requests(), 1);
    release(name);
}

TEST_F(PrivacyTest, TheSystemAudioServiceAnswersThroughItsLibrary) {
    const SystemAudio service = look_up();
    ASSERT_NE(service.preflight, nullptr);
    ASSERT_NE(service.request, nullptr);
    StringRef name = make_string(kSystemAudioService);
    EXPECT_EQ(service.preflight(name, nullptr), 2);
    // No answer was scripted here, so the world's default applies, which is to grant; preflight
    // then goes from 2 to 0.
    service.request(name, nullptr, &answered, &answers);
    world.run_until_idle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(service.preflight(name, nullptr), 0);

    // Changes the preflight result directly, with no further request and whatever was granted
    // before.
    world.set_system_audio_preflight(1);
    EXPECT_EQ(service.preflight(name, nullptr), 1);
    release(name);
}

TEST_F(PrivacyTest, TheServiceIsMissingWhenItsLibraryOrASymbolIs) {
    struct Case {
        bool library;
        bool preflight;
        bool request;
    };
    // In the first row both symbols are enabled but the library is not, so both pointers must be
    // null.
    for (const Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        world.set_privacy_library(c.library, c.preflight, c.request);
        const SystemAudio service = look_up();
        EXPECT_EQ(service.preflight != nullptr, c.library && c.preflight);
        EXPECT_EQ(service.request != nullptr, c.library && c.request);
    }
    // The last row left the library in place, so the null here comes from the path alone.
    EXPECT_EQ(world.open_library("/usr/lib/libother.dylib"), nullptr);
}

TEST_F(PrivacyTest, AccessibilityFlagsAreTheWorkspacesOwn) {
    EXPECT_FALSE(world.accessibility().reduce_motion);
    // One flag stays false between two true ones, so setting them all alike would not pass.
    world.set_accessibility({.reduce_transparency = true, .increase_contrast = false, .reduce_motion = true});
    const AccessibilityFlags flags = world.accessibility();
    EXPECT_TRUE(flags.reduce_transparency);
    EXPECT_FALSE(flags.increase_contrast);
    EXPECT_TRUE(flags.reduce_motion);
}

}  // namespace
}  // namespace simplat
