/*
 * Checks the permission queries and requests, the accessibility record and the trace output
 * against a simulated platform. Permission states are 0 for granted, 1 for denied, 2 for undecided
 * and 3 for unknown. A request in a decided state returns at once, but an undecided one blocks its
 * caller until an answer or a timeout. The waiting tests therefore need two threads, one inside
 * the request and one driving the world or its clock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "kit_fixture.hpp"
#include "qxak/permissions.hpp"
#include "qxak/trace.hpp"

namespace qxak {
namespace {

using namespace std::chrono_literals;
using testing::KitTest;

// The two mappings treat unfamiliar values differently. Microphone values such as 4 or 0xFFFFFFFF
// become 3, unknown, while system audio answers such as -1 or 7 become 2, undecided.
TEST(PermissionMapping, MicrophoneAndSystemAudioAnswers) {
    const struct {
        std::uint32_t authorization;
        std::int32_t state;
    } microphone[] = {{0, 2}, {1, 1}, {2, 1}, {3, 0}, {4, 3}, {0xFFFFFFFF, 3}};
    for (const auto& c : microphone) {
        EXPECT_EQ(map_microphone_authorization(c.authorization), c.state) << c.authorization;
    }
    const struct {
        std::int32_t answer;
        std::int32_t state;
    } system_audio[] = {{0, 0}, {1, 1}, {2, 2}, {-1, 2}, {7, 2}};
    for (const auto& c : system_audio) {
        EXPECT_EQ(map_system_audio_preflight(c.answer), c.state) << c.answer;
    }
}

TEST_F(KitTest, MicrophonePermissionNeverPrompts) {
    world.set_microphone_authorization(simplat::mic_auth::kDenied);
    EXPECT_EQ(qxak_microphone_permission(), 1);
    // Undecided is the state in which a request would ask the user, so the zero count below shows
    // that the query alone doesn't.
    world.set_microphone_authorization(simplat::mic_auth::kNotDetermined);
    EXPECT_EQ(qxak_microphone_permission(), 2);
    EXPECT_EQ(world.microphone_requests(), 0);
}

// Nothing drives the world here, so these calls have to return without waiting for an answer.
TEST_F(KitTest, MicrophoneRequestAnswersDecidedStatesAtOnce) {
    const struct {
        std::uint32_t authorization;
        std::int32_t state;
    } cases[] = {{simplat::mic_auth::kAuthorized, 0}, {simplat::mic_auth::kRestricted, 1}, {simplat::mic_auth::kDenied, 1}};
    for (const auto& c : cases) {
        world.set_microphone_authorization(c.authorization);
        EXPECT_EQ(qxak_microphone_request(), c.state);
    }
    EXPECT_EQ(world.microphone_requests(), 0);
}

// Runs `request` on a thread of its own while this thread drives the world, until the
// request returns.
std::int32_t drive_until_answered(simplat::World& world, std::int32_t (*request)()) {
    std::atomic<bool> done{false};
    // -1 is none of the permission states, so it can't pass for a real answer.
    std::int32_t answer = -1;
    std::thread requester([&] {
        answer = request();
        done = true;
    });
    // Driving has to be repeated, because the requester may not have asked yet when the first pass
    // finds the world idle.
    while (!done) {
        world.run_until_idle();
        std::this_thread::yield();
    }
    // The answer is a plain integer written by the other thread; reading it is sound only after
    // the join.
    requester.join();
    return answer;
}

TEST_F(KitTest, MicrophoneRequestWaitsForTheUser) {
    world.set_microphone_authorization(simplat::mic_auth::kNotDetermined);
    // A refusal must come back as 1, which tells it apart from the undecided state the test
    // started in.
    world.set_microphone_answer(false);
    EXPECT_EQ(drive_until_answered(world, &qxak_microphone_request), 1);
    EXPECT_EQ(world.microphone_requests(), 1);
}

// Builds a world per case because the privacy service has to be configured before the platform is
// bound. Each case takes away one part: the library, the preflight or the request function.
TEST(SystemAudioPermission, WithoutThePrivacyServiceIsUnknown) {
    const struct {
        bool library;
        bool preflight;
        bool request;
    } cases[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        simplat::World world;
        world.set_privacy_library(c.library, c.preflight, c.request);
        // The preflight would say granted if it were consulted, so a result of 3 shows that one
        // absent part is enough to make the state unknown.
        world.set_system_audio_preflight(0);
        PlatformBinding binding(world);
        EXPECT_EQ(qxak_system_audio_permission(), 3);
        EXPECT_EQ(qxak_system_audio_request(), 3);
        EXPECT_EQ(world.system_audio_requests(), 0);
    }
}

TEST_F(KitTest, SystemAudioDecidedAnswersAreReturnedWithoutAsking) {
    // For these two answers the platform's value and the returned state are the same number.
    for (const std::int32_t answer : {0, 1}) {
        world.set_system_audio_preflight(answer);
        EXPECT_EQ(qxak_system_audio_permission(), answer);
        EXPECT_EQ(qxak_system_audio_request(), answer);
    }
    EXPECT_EQ(world.system_audio_requests(), 0);
}

TEST_F(KitTest, SystemAudioRequestReportsThePreflightAfterTheUserAnswers) {
    world.set_system_audio_preflight(2);
    world.set_system_audio_answer(0);
    EXPECT_EQ(qxak_system_audio_permission(), 2);
    // The world's answer of 0 turns the undecided 2 into granted. The count of one afterwards also
    // shows that the earlier query didn't ask.
    EXPECT_EQ(drive_until_answered(world, &qxak_system_audio_request), 0);
    EXPECT_EQ(world.system_audio_requests(), 1);
}

TEST_F(KitTest, UnansweredSystemAudioRequestGivesUpAfterFiveMinutes) {
    world.set_system_audio_preflight(2);
    // No value means that the user never answers, so only the deadline can end the request.
    world.set_system_audio_answer(std::nullopt);
    std::atomic<bool> done{false};
    std::int32_t answer = -1;
    std::thread requester([&] {
        answer = qxak_system_audio_request();
        done = true;
    });
    // The clock may move only once the request is under way; time advanced earlier might not count
    // towards its wait.
    while (world.system_audio_requests() == 0) {
        std::this_thread::yield();
    }
    // One second short of the limit: 299 s plus the 1 s below make the 300 s after which the
    // request gives up.
    world.advance(299s);
    EXPECT_FALSE(done);
    world.advance(1s);  // the deadline: the request stops waiting within one wait slice
    requester.join();
    // Giving up isn't a refusal: the state is still undecided, so the result is 2 and not 1.
    EXPECT_EQ(answer, 2);
}

TEST_F(KitTest, RequestsOnTheMainThreadKeepItsRunLoopTurningWhileTheyWait) {
    // The rest of the test depends on this thread being the main one, since the request is called
    // directly from it.
    ASSERT_TRUE(simplat::World::is_main_thread());
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<int()> asked;
        std::int32_t (*request)();
    };
    const Case cases[] = {
        {"microphone", [&] { world.set_microphone_authorization(simplat::mic_auth::kNotDetermined); },
         [&] { return world.microphone_requests(); }, &qxak_microphone_request},
        {"system audio", [&] { world.set_system_audio_preflight(2); }, [&] { return world.system_audio_requests(); },
         &qxak_system_audio_request},
    };
    const auto loop = world.main_run_loop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The other thread compares against this count to notice that the request has asked.
        const int asked_before = c.asked();
        std::atomic<bool> returned{false};
        std::atomic<bool> ran_inside{false};
        std::atomic<bool> ran{false};
        // While the request waits, work is queued for the main thread; once it has run (or
        // after 5 s), the user answers (the world delivers the answer when driven).
        std::thread other([&] {
            // Queuing only after the request has asked ensures that the block can't run before the
            // wait begins.
            while (c.asked() == asked_before) {
                std::this_thread::yield();
            }
            loop->perform([&] {
                // True only if the block runs on the main thread before the request has returned,
                // so a late run doesn't count.
                ran_inside = simplat::World::is_main_thread() && !returned;
                ran = true;
            });
            // Uses real time, not the world's simulated clock. If the run loop never turns, the
            // test goes on to a failed expectation instead of hanging.
            const auto give_up = std::chrono::steady_clock::now() + 5s;
            while (!ran && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            // The answer is delivered only while the world is driven, and the main thread is busy
            // inside the request, so this thread does it.
            while (!returned) {
                world.run_until_idle();
                std::this_thread::yield();
            }
        });
        const std::uint64_t turns_before = loop->turns();
        const std::int32_t answer = c.request();
        // Must be set before the loop is run again below, or a block running too late would be
        // taken for one that ran during the wait.
        returned = true;
        other.join();
        // The turn count and the last slice are read before the extra run below, which could
        // change both.
        const std::uint64_t turned = loop->turns() - turns_before;
        const auto slice = loop->last_turn();
        // Also empties the queue: the block refers to this iteration's local variables and must
        // not run after they are gone.
        loop->run_for(0ms);  // a block the request never ran runs now, too late
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(ran_inside) << "the main thread's work did not run while the request waited";
        EXPECT_GE(turned, 1u);
        EXPECT_EQ(slice, 50ms);
    }
}

// Counterpart of the main-thread test: the request waits on a thread of its own, and the main run
// loop's turn count must not change.
TEST_F(KitTest, RequestsOnOtherThreadsLeaveTheMainRunLoopAlone) {
    world.set_microphone_authorization(simplat::mic_auth::kNotDetermined);
    const std::uint64_t turns = world.main_run_loop()->turns();
    EXPECT_EQ(drive_until_answered(world, &qxak_microphone_request), 0);
    EXPECT_EQ(world.main_run_loop()->turns(), turns);
}

TEST_F(KitTest, AccessibilityPreferencesFillTheRecord) {
    world.set_accessibility({.reduce_transparency = true, .increase_contrast = false, .reduce_motion = true});
    qxak_accessibility prefs;
    // Filling the record with 0xAB exposes bytes the call doesn't write, so the reserved ones must
    // really be set to zero.
    std::memset(&prefs, 0xAB, sizeof prefs);
    ASSERT_EQ(qxak_accessibility_prefs(&prefs), 0);
    EXPECT_EQ(prefs.reduce_transparency, 1);
    EXPECT_EQ(prefs.increase_contrast, 0);
    EXPECT_EQ(prefs.reduce_motion, 1);
    for (const std::uint8_t byte : prefs.reserved) {
        EXPECT_EQ(byte, 0);
    }
}

// Reads what a trace wrote into a pipe.
class TraceCapture {
public:
    // The read end doesn't block. The write end stays open during the test, so a blocking read on
    // an emptied pipe would wait forever instead of ending take().
    TraceCapture() {
        EXPECT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~TraceCapture() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Lends out the write end, which this class still closes, so the capture has to outlive the
    // trace that uses it.
    int fd() const { return fds_[1]; }
    // Removes what it returns, so a second call yields only text written since the first.
    std::string take() {
        std::string out;
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fds_[2]{-1, -1};
};

// Times are rounded, not cut off: a total of 12.8 ms shows as 13, a step of 0.4 ms as 0, and the
// tie at 2.5 ms as 2. Totals come from the exact time, 15.3 ms at the end, and not from the
// printed steps, which add up to 14.
TEST_F(KitTest, TraceMarksShowStepAndTotalInWholeMilliseconds) {
    TraceCapture capture;
    Trace trace("meeting tap", true, capture.fd());
    world.advance(12'400us);
    trace.mark("tap created");
    world.advance(400us);
    trace.mark("aggregate created");
    world.advance(2'500us);
    trace.mark("started");
    EXPECT_EQ(capture.take(),
              "[qxak] meeting tap tap created: 12 ms (total 12 ms)\n"
              "[qxak] meeting tap aggregate created: 0 ms (total 13 ms)\n"
              "[qxak] meeting tap started: 2 ms (total 15 ms)\n");
}

// The descriptor is valid and time has passed, so the switch alone accounts for the empty output.
TEST_F(KitTest, TraceWritesNothingWhenOff) {
    TraceCapture capture;
    Trace trace("voice io", false, capture.fd());
    world.advance(5ms);
    trace.mark("engine built");
    EXPECT_EQ(capture.take(), "");
}

// Presence decides, not content: an empty value and "0" both turn tracing on, and only removing
// the variable turns it off.
TEST(TraceSwitch, AnyValueOfTheVariableTurnsTracingOn) {
    const char* saved = std::getenv("QXAK_TRACE");
    // Copied because the pointer from getenv may become invalid once the variable is changed;
    // later the pointer is only compared with null.
    const std::string kept = saved != nullptr ? saved : "";
    ::setenv("QXAK_TRACE", "", 1);
    EXPECT_TRUE(tracing_requested());
    ::setenv("QXAK_TRACE", "0", 1);
    EXPECT_TRUE(tracing_requested());
    ::unsetenv("QXAK_TRACE");
    EXPECT_FALSE(tracing_requested());
    // Restores the variable only if it was set before; otherwise it stays removed, as it was at
    // the start.
    if (saved != nullptr) {
        ::setenv("QXAK_TRACE", kept.c_str(), 1);
    }
}

}  // namespace
}  // namespace qxak
