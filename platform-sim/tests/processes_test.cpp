/*
 * Checks the world's processes from several sides: as audio objects read through properties, as
 * pids that take signals, as children of a responsible process, and as entries in the registry of
 * running applications. Launching creates a process and returns its pid, which is the key to the
 * other views; quitting must remove it from each of them. Whether a process has an audio object, a
 * bundle identifier or a place in the registry is chosen at launch, and an audio object can also
 * come later, when playing starts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using testing::global;
using testing::read;
using testing::read_ids;
using testing::read_string;
using testing::read_with;

// Playing this still counts as running output: that state follows from the playing itself, not
// from how loud the signal is.
float silence(std::uint64_t, std::uint32_t) { return 0.0f; }

class ProcessesTest : public ::testing::Test {
protected:
    World world;
};

TEST_F(ProcessesTest, AudioProcessObjectsAnswerTheirProcess) {
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .responsible_pid = 0, .app = true});
    // Launched without a bundle identifier; its property must then read as an empty string rather
    // than fail.
    const std::int32_t helper = world.launch({.responsible_pid = zoom});
    const ObjectId zoom_obj = world.audio_object(zoom);
    const ObjectId helper_obj = world.audio_object(helper);
    ASSERT_NE(zoom_obj, kNoObject);
    // The list keeps the order of launching.
    EXPECT_EQ(read_ids(world, kSystemObject, global(prop::kProcessObjects)), (std::vector{zoom_obj, helper_obj}));

    EXPECT_EQ(read<std::int32_t>(world, zoom_obj, global(prop::kProcessPid)), zoom);
    EXPECT_EQ(read_string(world, zoom_obj, global(prop::kProcessBundleId)), "us.zoom.xos");
    EXPECT_EQ(read_string(world, helper_obj, global(prop::kProcessBundleId)), "");
    EXPECT_EQ(read<std::uint32_t>(world, helper_obj, global(prop::kProcessRunningOutput)), 0u);
    world.play(helper, {.signal = silence});
    world.set_running_input(zoom, true);
    EXPECT_EQ(read<std::uint32_t>(world, helper_obj, global(prop::kProcessRunningOutput)), 1u);
    EXPECT_EQ(read<std::uint32_t>(world, zoom_obj, global(prop::kProcessRunningInput)), 1u);
    world.stop_playing(helper);
    EXPECT_EQ(read<std::uint32_t>(world, helper_obj, global(prop::kProcessRunningOutput)), 0u);

    // A pid translates to its object; an unknown pid to none; without the pid, a size error.
    EXPECT_EQ(read_with<ObjectId>(world, kSystemObject, global(prop::kProcessForPid), helper), helper_obj);
    // An unknown pid is not an error: the answer is simply kNoObject. Only a missing pid, as in
    // the read below, gives an error status.
    EXPECT_EQ(read_with<ObjectId>(world, kSystemObject, global(prop::kProcessForPid), std::int32_t{99999}), kNoObject);
    Status status{};
    read<ObjectId>(world, kSystemObject, global(prop::kProcessForPid), &status);
    EXPECT_EQ(status, Status::kBadPropertySize);
}

TEST_F(ProcessesTest, AProcessGetsItsAudioObjectWhenItStartsPlayingAndLosesItWhenItQuits) {
    auto queue = world.make_queue("listener");
    int heard = 0;
    ListenerId id{};
    ASSERT_EQ(world.add_listener(kSystemObject, global(prop::kProcessObjects), queue,
                                 [&](ObjectId, const PropertyAddress&) { ++heard; }, &id),
              Status::kOk);
    // Launched without an audio object, so the process exists but the object list does not change
    // yet.
    const std::int32_t pid = world.launch({.bundle_id = "com.hnc.Discord", .audio_object = false});
    EXPECT_EQ(world.audio_object(pid), kNoObject);
    EXPECT_EQ(read_with<ObjectId>(world, kSystemObject, global(prop::kProcessForPid), pid), kNoObject);
    world.play(pid, {.signal = silence});
    const ObjectId object = world.audio_object(pid);
    ASSERT_NE(object, kNoObject);
    world.run_until_idle();
    // One notification in total for the launch and the start of playing, since only the playing
    // added an object.
    EXPECT_EQ(heard, 1);

    world.quit(pid);
    world.run_until_idle();
    EXPECT_EQ(heard, 2);
    EXPECT_TRUE(read_ids(world, kSystemObject, global(prop::kProcessObjects)).empty());
    Status status{};
    // The old object id must fail after the quit, so a client that kept it learns that the process
    // is gone.
    read<std::int32_t>(world, object, global(prop::kProcessPid), &status);
    EXPECT_EQ(status, Status::kBadObject);
}

TEST_F(ProcessesTest, SignalZeroTellsAliveFromForeignFromGone) {
    const std::int32_t mine = world.launch({});
    const std::int32_t foreign = world.launch({.other_user = true});
    const std::int32_t gone = world.launch({});
    world.quit(gone);
    struct Case {
        std::int32_t pid;
        int signal;
        int expected;
    };
    // The result is the error number itself, not -1 with errno set. Signal 0 only probes: 0 for a
    // living process, EPERM for another user's, ESRCH for one that has quit. Signal 9 is refused
    // with EINVAL even for a process of one's own.
    for (const Case c : {Case{mine, 0, 0}, Case{foreign, 0, EPERM}, Case{gone, 0, ESRCH}, Case{world.own_pid(), 0, 0},
                         Case{mine, 9, EINVAL}}) {
        EXPECT_EQ(world.kill(c.pid, c.signal), c.expected) << c.pid << " signal " << c.signal;
    }
    // Pids the world gives never collide with this process's own.
    EXPECT_NE(mine, world.own_pid());
}

TEST_F(ProcessesTest, TheResponsibleLookupIsFoundByNameUnlessRemoved) {
    const std::int32_t slack = world.launch({.bundle_id = "com.tinyspeck.slackmacgap", .app = true});
    const std::int32_t helper = world.launch({.responsible_pid = slack});
    // Symbols come back as untyped pointers, so the cast must match the function's real signature.
    auto* fn = reinterpret_cast<ResponsiblePidFn>(world.find_symbol(World::kDefaultScope, kResponsiblePidSymbol));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(helper), slack);
    // A process launched without a responsible pid is responsible for itself; a pid the world does
    // not know gives -1.
    EXPECT_EQ(fn(slack), slack);
    EXPECT_EQ(fn(424242), -1);
    EXPECT_EQ(world.find_symbol(World::kDefaultScope, "no_such_function"), nullptr);

    world.set_responsible_lookup(false);
    // Removal shows up as a failed lookup, so callers must test the pointer before calling it.
    EXPECT_EQ(world.find_symbol(World::kDefaultScope, kResponsiblePidSymbol), nullptr);
}

TEST_F(ProcessesTest, TheRegistryListsLaunchedApplicationsUntilTheyQuit) {
    const std::int32_t teams = world.launch({.bundle_id = "com.microsoft.teams2", .app = true, .name = "Teams"});
    const std::int32_t other = world.launch({.bundle_id = "com.microsoft.teams2", .app = true});
    world.launch({.bundle_id = "com.microsoft.teams2"});  // a process, not an application
    world.launch({.bundle_id = "com.microsoft.teams", .app = true});

    // Four launches use similar identifiers, but only two match: the third is not an application
    // and the fourth has a shorter identifier, which must not match as a prefix.
    const auto apps = world.running_apps_with_bundle_id("com.microsoft.teams2");
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].pid, teams);
    EXPECT_EQ(apps[0].name, "Teams");
    EXPECT_EQ(apps[1].name, "");
    EXPECT_TRUE(world.running_apps_with_bundle_id("COM.MICROSOFT.TEAMS2").empty());  // exact identifier only
    // The three launched with app set, whatever their identifier; the plain process is left out.
    EXPECT_EQ(world.running_apps().size(), 3u);
    ASSERT_TRUE(world.running_app_for_pid(other).has_value());
    EXPECT_EQ(world.running_app_for_pid(other)->bundle_id, "com.microsoft.teams2");

    world.quit(teams);
    EXPECT_FALSE(world.running_app_for_pid(teams).has_value());
    // The second application shares the identifier and must survive when the first one quits.
    EXPECT_EQ(world.running_apps_with_bundle_id("com.microsoft.teams2").size(), 1u);
}

TEST_F(ProcessesTest, LaunchingOnAPidInUseIsAFaultOfTheTest) {
    const std::int32_t pid = world.launch({.pid = 4321});
    EXPECT_EQ(pid, 4321);
    // A clash throws instead of returning a status, because it is a mistake in the test's setup
    // and not an answer that simulated code should handle.
    EXPECT_THROW(world.launch({.pid = 4321}), std::invalid_argument);
}

}  // namespace
}  // namespace simplat
