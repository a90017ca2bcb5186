/*
 * Checks how running processes are turned into a list of meeting apps. A process's bundle id is
 * matched against a table of lower-cased prefixes; a process without an id is matched through the
 * one responsible for it, and the processes found are grouped by app. Detection then lists an app
 * if it is registered as running or if one of its processes does audio, and the C functions copy
 * the result into records the caller must free. The first tests feed the matching and grouping
 * directly, and the later ones launch processes in a simulated world.
 */
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include "kit_fixture.hpp"
#include "qxak/meeting_apps.hpp"

namespace qxak {
namespace {

using testing::KitTest;

const std::vector<MeetingAppDefinition>& table() { return MeetingAppDefinition::table(); }

// Turns a failed match into "-", so the cases can compare plain strings and a null definition is
// never followed.
std::string best(std::string_view id) {
    const MeetingAppDefinition* definition = BundleMatcher::best_definition(id, table());
    return definition == nullptr ? "-" : definition->name;
}

// Entries are checked by position, so inserting one in the middle shifts the indexes used here.
// The order is visible outside as well, since detection lists apps in it.
TEST(MeetingAppTable, HoldsTheApplicationsInOrderWithLowerCasedPrefixes) {
    ASSERT_EQ(table().size(), 19u);
    EXPECT_EQ(table()[0].bundle_id, "us.zoom.xos");
    EXPECT_EQ(table()[0].prefixes, (std::vector<std::string>{"us.zoom.xos", "us.zoom."}));
    // The id keeps its capital letter while the prefix is lower-cased. Candidates are lower-cased
    // for matching, so a prefix with a capital could never match.
    EXPECT_EQ(table()[4].bundle_id, "com.larksuite.larkApp");
    EXPECT_EQ(table()[4].prefixes, std::vector<std::string>{"com.larksuite.larkapp"});
    EXPECT_EQ(table()[6].prefixes, (std::vector<std::string>{"com.tencent.weworkmac", "com.tencent.wwmapp"}));
    EXPECT_EQ(table()[11].name, "WhatsApp");
    EXPECT_EQ(table()[11].prefixes, std::vector<std::string>{"whatsapp"});
    int browsers = 0;
    for (std::size_t i = 0; i < table().size(); ++i) {
        // Browsers take the end of the table, indexes 13 to 18, which makes the 6 counted below.
        EXPECT_EQ(table()[i].is_browser, i >= 13) << table()[i].name;
        browsers += table()[i].is_browser ? 1 : 0;
    }
    EXPECT_EQ(browsers, 6);
}

// "com.microsoft.teams2.helper" starts with the prefixes of both Teams entries, and the longer one
// wins, whatever their order. "us.zoom" finds nothing because the shortest Zoom prefix ends in a
// dot and is one character longer.
TEST(BundleMatching, LongestPrefixWinsEarlierEntryOnATie) {
    const struct {
        const char* id;
        const char* app;
    } cases[] = {
        {"us.zoom.xos", "Zoom"},
        {"US.ZOOM.XOS", "Zoom"},
        {"us.zoom.CptHost", "Zoom"},
        {"us.zoom", "-"},
        {"com.microsoft.teams2", "Microsoft Teams"},
        {"com.microsoft.teams2.helper", "Microsoft Teams"},
        {"com.microsoft.teams", "Microsoft Teams (classic)"},
        {"com.microsoft.teams.helper", "Microsoft Teams (classic)"},
        {"com.apple.avconferenced", "FaceTime"},
        {"com.tencent.wemeet.helper", "\u817E\u8BAF\u4F1A\u8BAE"},
        {"WhatsApp", "WhatsApp"},
        {"com.google.Chrome.helper.Renderer", "Google Chrome"},
        {"com.apple.Safari.WebContent", "Safari"},
        {"com.apple.finder", "-"},
        {"", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(best(c.id), c.app) << c.id;
    }
}

// An id the table knows becomes a rule for the whole app, so asking for FaceTime also covers its
// conferencing process. An unknown id becomes a lower-cased prefix of its own.
TEST(BundleMatching, RequestedIdentifierGivesAnAppOrAPrefixRule) {
    const BundleMatcher facetime = BundleMatcher::for_bundle_id("COM.APPLE.FACETIME");
    ASSERT_TRUE(std::holds_alternative<BundleMatcher::AppRule>(facetime.rule()));
    EXPECT_EQ(std::get<BundleMatcher::AppRule>(facetime.rule()).definition.name, "FaceTime");
    const BundleMatcher classic = BundleMatcher::for_bundle_id("com.microsoft.teams");
    const BundleMatcher custom = BundleMatcher::for_bundle_id("Org.Example.Call");
    ASSERT_TRUE(std::holds_alternative<BundleMatcher::PrefixRule>(custom.rule()));
    EXPECT_EQ(std::get<BundleMatcher::PrefixRule>(custom.rule()).prefix, "org.example.call");

    // An app rule asks whether the candidate's best table entry is that app, so a shared prefix
    // alone isn't enough. A prefix rule compares the start of the id without regard to case;
    // "org.example.cal" is one letter short. An empty candidate matches neither kind.
    const struct {
        const BundleMatcher* matcher;
        const char* candidate;
        bool matches;
    } cases[] = {
        {&facetime, "com.apple.avconferenced", true},
        {&facetime, "com.apple.FaceTime", true},
        {&facetime, "com.apple.Safari", false},
        {&facetime, "", false},
        {&classic, "com.microsoft.teams", true},
        {&classic, "com.microsoft.teams.helper", true},
        {&classic, "com.microsoft.teams2", false},  // claimed by the longer entry of new Teams
        {&custom, "org.example.call", true},
        {&custom, "ORG.EXAMPLE.CALL.Helper", true},
        {&custom, "org.example.cal", false},
        {&custom, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matcher->matches(c.candidate), c.matches) << c.matcher->description() << " / " << c.candidate;
    }
}

// The object id is the pid plus 100, so code that mixes the two up gives visibly wrong results. A
// responsible pid of 0 means that none is known.
AudioProcessInfo process(std::int32_t pid, std::string bundle_id, std::int32_t responsible = 0) {
    return AudioProcessInfo{static_cast<simplat::ObjectId>(pid + 100), pid, std::move(bundle_id), responsible, false,
                            false};
}

TEST(ProcessGrouping, HelpersJoinTheirResponsibleApplication) {
    const std::vector<AudioProcessInfo> processes{
        process(10, "com.tinyspeck.slackmacgap"),
        process(11, "", 10),          // Slack's helper, resolved through the list
        process(12, "", 50),          // responsible app known only to the registry stand-in
        process(13, "", 13),          // responsible for itself: not resolved through itself
        process(14, "com.apple.finder"),
        process(15, "us.zoom.CptHost", 10),  // its own identifier wins over the responsible one
    };
    // The entry for 13 is bait: if a process were resolved through itself, 13 would join Zoom's
    // group and show up in the list of pids asked for.
    std::map<std::int32_t, std::string> registry{{50, "com.hnc.Discord"}, {13, "us.zoom.xos"}};
    std::vector<std::int32_t> asked;
    // Tries the process list first and the registry second, and notes each pid it is asked for so
    // the test can check which lookups were made.
    const auto resolve = [&](std::int32_t pid) -> std::optional<std::string> {
        asked.push_back(pid);
        for (const AudioProcessInfo& p : processes) {
            if (p.pid == pid && !p.bundle_id.empty()) {
                return p.bundle_id;
            }
        }
        const auto it = registry.find(pid);
        return it == registry.end() ? std::nullopt : std::optional(it->second);
    };
    const auto groups = group_processes(processes, table(), resolve);
    // Three groups from six processes: 10 and 11 under Slack, 12 under Discord, 15 under Zoom.
    // Process 14 has an id the table doesn't know, and 13 stays unresolved, so both are dropped.
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups.at("com.tinyspeck.slackmacgap").size(), 2u);
    EXPECT_EQ(groups.at("com.tinyspeck.slackmacgap")[0].pid, 10);
    EXPECT_EQ(groups.at("com.tinyspeck.slackmacgap")[1].pid, 11);
    EXPECT_EQ(groups.at("com.hnc.Discord").at(0).pid, 12);
    EXPECT_EQ(groups.at("us.zoom.xos").at(0).pid, 15);
    // Just 11 and 12 caused a lookup. Process 15 names a responsible pid too, but its own id
    // settles the match, so 10 is asked for once.
    EXPECT_EQ(asked, (std::vector<std::int32_t>{10, 50}));
}

TEST_F(KitTest, ProcessListReadsTheAudioObjectsAndLeavesOutThisProcess) {
    const std::int32_t slack = world.launch({.bundle_id = "com.tinyspeck.slackmacgap", .app = true, .name = "Slack"});
    const std::int32_t helper = world.launch({.responsible_pid = slack});
    // Has no audio object, and the next process carries the test's own pid. Both must be left out,
    // so two of the four launched processes remain.
    world.launch({.bundle_id = "com.example.noaudio", .audio_object = false});
    world.launch({.pid = ::getpid(), .bundle_id = "io.orvandelle.desktop"});
    world.set_running_input(helper, true);
    world.play(helper, {.signal = [](std::uint64_t, std::uint32_t) { return 0.1f; }});

    const std::vector<AudioProcessInfo> all = AudioProcessInfo::all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pid, slack);
    EXPECT_EQ(all[0].bundle_id, "com.tinyspeck.slackmacgap");
    // Launched without a responsible pid, this process is reported as responsible for itself, not
    // as 0.
    EXPECT_EQ(all[0].responsible_pid, slack);
    EXPECT_FALSE(all[0].running_input || all[0].running_output);
    EXPECT_EQ(all[1].pid, helper);
    EXPECT_EQ(all[1].bundle_id, "");
    EXPECT_EQ(all[1].responsible_pid, slack);
    EXPECT_TRUE(all[1].running_input);
    EXPECT_TRUE(all[1].running_output);
}

TEST_F(KitTest, DetectionListsRunningAppsAndAppsWhoseProcessesDoAudio) {
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true, .name = "zoom.us"});
    const std::int32_t zoom_audio = world.launch({.responsible_pid = zoom});
    world.set_running_input(zoom_audio, true);
    world.launch({.bundle_id = "com.google.Chrome", .app = true});            // idle browser, no name
    const std::int32_t teams_helper = world.launch({.bundle_id = "com.microsoft.teams2.helper"});
    // The signal is pure silence, and the app still counts as producing audio: what matters is
    // that output is running, not how loud it is.
    world.play(teams_helper, {.signal = [](std::uint64_t, std::uint32_t) { return 0.0f; }});
    world.launch({.bundle_id = "com.hnc.Discord"});                          // neither registered nor active

    const std::vector<DetectedMeetingApp> apps = DetectedMeetingApp::detect();
    // Apps come in table order, not launch order: Chrome was launched before the Teams helper but
    // is listed after it, as browsers stand at the end.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].definition.name, "Zoom");
    EXPECT_EQ(apps[0].name, "zoom.us");
    EXPECT_EQ(apps[0].pid, zoom);
    EXPECT_EQ(apps[0].processes.size(), 2u);
    // The input runs in the helper, not in Zoom's main process, so the state of the app is
    // gathered from its whole group. Input makes it in a call; with no output running it isn't
    // producing audio.
    EXPECT_TRUE(apps[0].in_call());
    EXPECT_FALSE(apps[0].producing_audio());

    EXPECT_EQ(apps[1].definition.name, "Microsoft Teams");
    // No registered app supplies a name here, so the one from the table is used. Chrome below is
    // registered without a name and falls back in the same way.
    EXPECT_EQ(apps[1].name, "Microsoft Teams");
    EXPECT_EQ(apps[1].pid, 0);  // no grouped process carries the exact bundle id
    EXPECT_TRUE(apps[1].producing_audio());

    EXPECT_EQ(apps[2].definition.name, "Google Chrome");
    EXPECT_EQ(apps[2].name, "Google Chrome");
    EXPECT_TRUE(apps[2].processes.size() == 1 && !apps[2].in_call() && !apps[2].producing_audio());
}

// The process isn't registered as an app, so its pid is found by comparing bundle ids without
// regard to case. The app is listed only because its conferencing process has input running.
TEST_F(KitTest, UnregisteredAppTakesThePidOfItsOwnProcess) {
    const std::int32_t facetime = world.launch({.bundle_id = "COM.APPLE.FACETIME"});
    const std::int32_t conf = world.launch({.bundle_id = "com.apple.avconferenced"});
    world.set_running_input(conf, true);
    const std::vector<DetectedMeetingApp> apps = DetectedMeetingApp::detect();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, facetime);
    EXPECT_EQ(apps[0].processes.size(), 2u);
}

TEST_F(KitTest, MeetingAppsListCopiesTheDetectionIntoCRecords) {
    // Both outputs start with wrong values, so the checks prove that an empty result writes null
    // and 0 instead of leaving them untouched.
    qxak_meeting_app* apps = reinterpret_cast<qxak_meeting_app*>(0x1);
    uint32_t count = 9;
    ASSERT_EQ(qxak_meeting_apps_list(&apps, &count), 0);
    EXPECT_EQ(apps, nullptr);
    EXPECT_EQ(count, 0u);
    // Freeing an empty result is allowed, so callers can free after every successful call without
    // looking at the count.
    qxak_meeting_apps_free(apps, count);

    const std::int32_t slack = world.launch({.bundle_id = "com.tinyspeck.slackmacgap", .app = true, .name = "Slack"});
    const std::int32_t helper = world.launch({.responsible_pid = slack});
    world.set_running_input(helper, true);
    // Input and output both run in the helper alone, yet the single Slack record must show both
    // flags and count two processes.
    world.play(helper, {.signal = [](std::uint64_t, std::uint32_t) { return 0.0f; }});
    world.launch({.bundle_id = "org.mozilla.firefox", .app = true, .name = "Firefox"});

    ASSERT_EQ(qxak_meeting_apps_list(&apps, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(apps[0].bundle_id, "com.tinyspeck.slackmacgap");
    EXPECT_STREQ(apps[0].name, "Slack");
    EXPECT_EQ(apps[0].pid, slack);
    EXPECT_EQ(apps[0].process_count, 2u);
    EXPECT_EQ(apps[0].in_call, 1);
    EXPECT_EQ(apps[0].producing_audio, 1);
    EXPECT_EQ(apps[0].is_browser, 0);
    EXPECT_STREQ(apps[1].bundle_id, "org.mozilla.firefox");
    EXPECT_EQ(apps[1].process_count, 1u);
    EXPECT_EQ(apps[1].in_call, 0);
    EXPECT_EQ(apps[1].is_browser, 1);
    // The spare bytes must be zero in each record, so callers never receive leftover memory in
    // them.
    for (uint32_t i = 0; i < count; ++i) {
        for (const uint8_t byte : apps[i].reserved) {
            EXPECT_EQ(byte, 0);
        }
    }
    qxak_meeting_apps_free(apps, count);
}

TEST_F(KitTest, AudioProcessesListCopiesEveryProcessObject) {
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .responsible_pid = 0});
    const std::int32_t helper = world.launch({.responsible_pid = zoom});
    world.set_running_input(helper, true);
    // Switches the lookup off after the helper was launched with a responsible process. The list
    // must then report 0 rather than fail or make up a pid.
    world.set_responsible_lookup(false);
    qxak_audio_process* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(qxak_audio_processes_list(&list, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].pid, zoom);
    EXPECT_STREQ(list[0].bundle_id, "us.zoom.xos");
    // A process without a bundle id gets an empty string, not null, so a caller can read the field
    // without a null check.
    EXPECT_STREQ(list[1].bundle_id, "");
    EXPECT_EQ(list[1].responsible_pid, 0);  // no responsible-process lookup on this system
    EXPECT_EQ(list[1].running_input, 1);
    EXPECT_EQ(list[1].running_output, 0);
    qxak_audio_processes_free(list, count);
}

}  // namespace
}  // namespace qxak
