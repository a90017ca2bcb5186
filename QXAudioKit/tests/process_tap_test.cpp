// Process-tap capture of a meeting application, end to end over the simulated platform:
// the C interface opens the capture, the world's processes play, time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "audio_fixture.hpp"
#include "kit_fixture.hpp"
#include "qxak/properties.hpp"
#include "qxak/qxak.h"
#include "simplat/process.hpp"
#include "simplat/tap.hpp"

namespace qxak {
namespace {

using namespace std::chrono_literals;
using simplat::Call;
using simplat::ObjectId;
using testing::CaptureLog;
using testing::last_error_text;

// The id the simulated application is launched with. Tests that open the capture under another
// spelling or an absent id do so to exercise the matching.
constexpr char kZoom[] = "us.zoom.xos";

// The signal ignores both of its arguments, so one captured sample is enough to tell which launch
// it came from: 0.25 from one process, 0.75 from its successor.
simplat::ProcessOutput constant(float value) {
    return {.signal = [value](std::uint64_t, std::uint32_t) { return value; }, .rate = 48000, .channels = 2};
}

// Fixture for one capture at a time. A test launches processes in the inherited world, opens the
// capture through the C interface into tap, moves virtual time on, and then reads two records: the
// samples that CaptureLog::record put in log, and the platform calls the world recorded. The
// helpers below derive the present tap, device and process list from those records, because the C
// handle gives out just a running flag and a process count.
class ProcessTapTest : public testing::KitTest {
protected:
    // Closes a capture that a test left open, also when a failed ASSERT ended the test early. A
    // test that destroys the capture itself must set tap back to nullptr, or it would be destroyed
    // a second time here.
    void TearDown() override {
        if (tap != nullptr) {
            qxak_tap_destroy(tap);
        }
    }

    void expect_full_rebuild_retried_after_a_failed_listener_add(bool raise, std::string_view error);

    // Starts playback right after the launch, so the process has an audio object and a signal
    // before the capture opens. A second launch with another level lets a test tell the new
    // process from the old one.
    std::int32_t launch_zoom(float level = 0.25f) {
        const std::int32_t pid = world.launch({.bundle_id = kZoom, .app = true, .name = "zoom.us"});
        world.play(pid, constant(level));
        return pid;
    }

    // A failed ASSERT returns from this helper but not from the calling test, which then goes on
    // with the failure already recorded. The address of log is handed over as the callback
    // context, so log must outlive the capture; TearDown ensures that by destroying the capture
    // before the members go.
    void open_bundle(const char* bundle_id = kZoom) {
        ASSERT_EQ(qxak_tap_create_for_bundle(bundle_id, &CaptureLog::record, &log, &tap), 0) << *last_error_text();
        ASSERT_NE(tap, nullptr);
    }

    // The aggregate devices that exist now.
    std::vector<ObjectId> aggregates() const {
        std::vector<ObjectId> found;
        for (const ObjectId device : object_list(simplat::kSystemObject, simplat::prop::kDevices,
                                                 simplat::scope::kGlobal)) {
            // The device list also holds ordinary outputs such as speakers. A device without an
            // aggregate description is one of those and is skipped.
            if (world.aggregate_description(device)) {
                found.push_back(device);
            }
        }
        return found;
    }

    // A count other than one is recorded as a failure without stopping the test. With no aggregate
    // the result is kNoObject, so front() is never called on an empty list.
    ObjectId only_aggregate() const {
        const std::vector<ObjectId> found = aggregates();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? simplat::kNoObject : found.front();
    }

    // The uid ends in a build number, ".1" for the first device of a capture and ".2" for the
    // next, which is how tests see that a rebuild took place. Without an aggregate the result is
    // an empty string, so suffix checks fail instead of reading an empty optional.
    std::string aggregate_uid() const {
        return world.aggregate_description(only_aggregate()).value_or(simplat::AggregateDescription{}).uid;
    }

    // The tap whose format the capture listens to last.
    ObjectId current_tap() const {
        // Scans the whole call record and keeps the last successful add of a format listener;
        // failed adds are passed over. It depends on that record, so after world.clear_calls() it
        // finds nothing until a new listener is added. Tests that clear the record read the id
        // first. It does not check that the tap still exists.
        ObjectId tap_id = simplat::kNoObject;
        for (const simplat::CallRecord& call : world.calls()) {
            if (call.call == Call::kAddListener && call.address.selector == simplat::prop::kTapFormat &&
                call.status == simplat::Status::kOk) {
                tap_id = call.object;
            }
        }
        return tap_id;
    }

    // Reads the description as it stands now, so a process list that was updated in place shows up
    // here. Order is kept, and an unknown tap gives an empty list.
    std::vector<ObjectId> tapped_objects() const {
        return world.tap_description(current_tap()).value_or(simplat::TapDescription{}).processes;
    }

    // A selector of 0 matches calls on whatever property. Refused calls are included too, so a
    // caller that wants successes has to look at status.
    std::vector<simplat::CallRecord> calls_of(Call which, std::uint32_t selector = 0) const {
        std::vector<simplat::CallRecord> found;
        for (const simplat::CallRecord& call : world.calls()) {
            if (call.call == which && (selector == 0 || call.address.selector == selector)) {
                found.push_back(call);
            }
        }
        return found;
    }

    // The last captured sample (0 when nothing came).
    float last_sample() const {
        // A result of 0 can mean silence or no callback at all. Tests clear log.calls before they
        // advance time, so that a sample from before a rebuild cannot satisfy the check.
        return log.calls.empty() || log.calls.back().samples.empty() ? 0.0f : log.calls.back().samples.back();
    }

    CaptureLog log;
    qxak_tap* tap = nullptr;
};

TEST_F(ProcessTapTest, CapturesTheApplicationsOutputThroughAPrivateTapAndAggregateDevice) {
    const std::int32_t zoom = launch_zoom(0.25f);
    open_bundle();
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    EXPECT_EQ(qxak_tap_process_count(tap), 1u);

    const auto aggregate = world.aggregate_description(only_aggregate());
    ASSERT_TRUE(aggregate);
    std::smatch uid;
    // Group 1 is the whole UUID; the inner group is there just to repeat the three middle blocks.
    // The literal ".1" at the end marks the first device built for this capture.
    ASSERT_TRUE(std::regex_match(aggregate->uid, uid, std::regex(R"(qxak\.tap\.([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})\.1)")))
        << aggregate->uid;
    // The same UUID must turn up in three places: the device uid, the device's list of taps, and
    // the tap's own description. That is what ties the aggregate to this tap.
    const std::string uuid = uid[1];
    EXPECT_EQ(aggregate->name, "QXAudioKit Tap");
    EXPECT_TRUE(aggregate->is_private);
    EXPECT_FALSE(aggregate->is_stacked);
    EXPECT_TRUE(aggregate->tap_auto_start);
    ASSERT_EQ(aggregate->taps.size(), 1u);
    EXPECT_EQ(aggregate->taps[0].uid, uuid);
    EXPECT_TRUE(aggregate->taps[0].drift_compensation);

    const auto description = world.tap_description(current_tap());
    ASSERT_TRUE(description);
    EXPECT_EQ(description->processes, std::vector<ObjectId>{world.audio_object(zoom)});
    EXPECT_EQ(description->uuid, uuid);
    EXPECT_EQ(description->name, "QXAudioKit meeting capture");
    EXPECT_TRUE(description->is_private);
    EXPECT_FALSE(description->mono);
    EXPECT_EQ(description->mute, simplat::MuteBehavior::kMutedWhenTapped);

    world.advance(1s);
    // One second at 48000 Hz is 48000 frames, so the bound leaves 8000 frames for start-up and
    // buffering.
    EXPECT_GT(log.frames(), 40000u);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-4);
    EXPECT_FALSE(world.audible(zoom)) << "the tapped application is silenced while it is captured";

    qxak_tap_destroy(tap);
    // Cleared at once so that TearDown does not destroy the handle again.
    tap = nullptr;
    EXPECT_TRUE(aggregates().empty());
    EXPECT_EQ(calls_of(Call::kDestroyProcessTap).size(), 1u);
    EXPECT_TRUE(world.audible(zoom));
}

// Seven processes run and three are expected: the application, the helper it is responsible for,
// and a process whose bundle id shares the "us.zoom." beginning.
TEST_F(ProcessTapTest, SelectsTheApplicationsProcessesAndItsHelpersButNeverItsOwn) {
    const std::int32_t zoom = launch_zoom();
    const std::int32_t slack = world.launch({.bundle_id = "com.tinyspeck.slackmacgap", .app = true});
    const std::int32_t helper = world.launch({.responsible_pid = zoom});
    const std::int32_t host = world.launch({.bundle_id = "us.zoom.CptHost"});
    const std::int32_t slack_helper = world.launch({.responsible_pid = slack});
    // This one carries the matching bundle id, yet it must be left out because the test's own
    // process is responsible for it. Exclusion therefore wins over a bundle match.
    const std::int32_t ours = world.launch({.bundle_id = kZoom, .responsible_pid = world.own_pid()});
    const std::int32_t our_helper = world.launch({.responsible_pid = world.own_pid()});

    // Upper case on purpose: the bundle id is matched without regard to case.
    open_bundle("US.ZOOM.XOS");
    EXPECT_EQ(qxak_tap_process_count(tap), 3u);
    // The vectors are compared element by element, so launch order matters here as well as
    // membership.
    EXPECT_EQ(tapped_objects(), (std::vector<ObjectId>{world.audio_object(zoom), world.audio_object(helper),
                                                       world.audio_object(host)}));
    const std::vector<ObjectId> tapped = tapped_objects();
    for (const std::int32_t other : {slack, slack_helper, ours, our_helper}) {
        EXPECT_EQ(std::count(tapped.begin(), tapped.end(), world.audio_object(other)), 0) << "pid " << other;
    }
}

// Table test: each case arranges one obstacle, tries to open, and then goes through the same
// cleanup checks. The faults strike at successively later steps of the start, so the later cases
// have more to undo.
TEST_F(ProcessTapTest, AFailedStartReportsWhyAndLeavesNothingBehind) {
    const std::int32_t zoom = launch_zoom();
    const std::uint32_t stream_format = simplat::prop::kVirtualFormat;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::int32_t(qxak_tap**)> open;
        std::int32_t status;
        std::string text;
    };
    // Returns an opener that can be run later. It stores the pointer to the id, not a copy, which
    // works because the cases pass strings of static lifetime.
    const auto bundle = [this](const char* id) {
        return [this, id](qxak_tap** out) { return qxak_tap_create_for_bundle(id, &CaptureLog::record, &log, out); };
    };
    // Returns a function that arms the fault, so nothing is injected while the table is being
    // built. With selector 0 the fault's own selector is left unset and the fault is not narrowed
    // to one property.
    const auto fault = [this](Call call, std::uint32_t selector = 0) {
        return [this, call, selector] {
            simplat::Fault f{.call = call};
            if (selector != 0) {
                f.selector = selector;
            }
            world.inject_failure(f);
        };
    };
    // The status in the expected texts is one number written in two ways: 2003329396 is
    // 0x77686174, and those four bytes are the characters 'what'.
    const std::vector<Case> cases{
        {"old system", [this] { world.set_os_version({14, 3, 0}); }, bundle(kZoom), -2,
         "process taps need macOS 14.4 or later"},
        {"application not running", [] {}, bundle("Com.Example.Absent"), -3,
         "no running process matches bundle Com.Example.Absent"},
        {"no such process", [] {},
         [this](qxak_tap** out) { return qxak_tap_create_for_pid(4242, &CaptureLog::record, &log, out); }, -3,
         "no running process matches pid 4242"},
        {"tap refused", fault(Call::kCreateProcessTap), bundle(kZoom), -7,
         "AudioHardwareCreateProcessTap failed: OSStatus 'what' (2003329396)"},
        {"aggregate refused", fault(Call::kCreateAggregateDevice), bundle(kZoom), -7,
         "AudioHardwareCreateAggregateDevice failed: OSStatus 'what' (2003329396)"},
        {"format unreadable", fault(Call::kGetPropertyData, stream_format), bundle(kZoom), -5,
         "tap aggregate device has no input stream"},
        {"I/O procedure refused", fault(Call::kCreateIoProc), bundle(kZoom), -7,
         "AudioDeviceCreateIOProcID failed: OSStatus 'what' (2003329396)"},
        {"device does not start", fault(Call::kStartIo), bundle(kZoom), -7,
         "AudioDeviceStart(tap) failed: OSStatus 'what' (2003329396)"},
        {"format listener refused", fault(Call::kAddListener, simplat::prop::kTapFormat), bundle(kZoom), -7,
         "AudioObjectAddPropertyListenerBlock failed: OSStatus 'what' (2003329396)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so calls from the case before must be gone.
        world.clear_calls();
        c.arrange();
        qxak_tap* out = nullptr;
        EXPECT_EQ(c.open(&out), c.status);
        EXPECT_EQ(last_error_text(), c.text);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(aggregates().empty());
        const auto created = calls_of(Call::kCreateProcessTap);
        // A refused creation is recorded as well, so just the successful ones need a matching
        // destroy. In "tap refused" that makes zero of both; in "device does not start" one tap
        // was made and must be destroyed.
        const auto made = std::count_if(created.begin(), created.end(),
                                        [](const simplat::CallRecord& r) { return r.status == simplat::Status::kOk; });
        EXPECT_EQ(calls_of(Call::kDestroyProcessTap).size(), static_cast<std::size_t>(made));
        // Every listener added is removed again.
        const auto added = calls_of(Call::kAddListener);
        EXPECT_EQ(calls_of(Call::kRemoveListener).size(),
                  static_cast<std::size_t>(std::count_if(added.begin(), added.end(), [](const simplat::CallRecord& r) {
                      return r.status == simplat::Status::kOk;
                  })));
        EXPECT_TRUE(world.audible(zoom));
        // Undoes what the case arranged. Without the version reset, the 14.3.0 of the first case
        // would make the later ones fail with -2 before they reach their own fault.
        world.clear_failures();
        world.set_os_version({15, 0, 0});
    }
    world.clear_calls();
    // Five seconds is longer than both the settling delay and two rounds of the two-second device
    // check, so a survivor of either kind would leave a call in the record.
    world.advance(5s);
    EXPECT_TRUE(world.calls().empty()) << "no timer or listener outlives a failed start";
}

// A process that runs but has no audio object yet is not an error: the open returns 0 with an
// empty list, unlike a target that is not running, which gives -3.
TEST_F(ProcessTapTest, ARunningTargetWithoutAudioYetStartsEmptyAndJoinsWhenItPlays) {
    struct Case {
        const char* name;
        bool by_pid;
    };
    for (const Case c : {Case{"pid", true}, Case{"bundle", false}}) {
        SCOPED_TRACE(c.name);
        const std::int32_t pid = world.launch({.bundle_id = kZoom, .app = true, .audio_object = false});
        const std::int32_t status = c.by_pid ? qxak_tap_create_for_pid(pid, &CaptureLog::record, &log, &tap)
                                             : qxak_tap_create_for_bundle(kZoom, &CaptureLog::record, &log, &tap);
        ASSERT_EQ(status, 0) << *last_error_text();
        EXPECT_EQ(qxak_tap_process_count(tap), 0u);

        const ObjectId object = world.add_audio_object(pid);
        world.play(pid, constant(0.5f));
        // Together with the next step this brackets the delay: nothing has joined 450 ms after the
        // audio object appeared, and the process is in at 550 ms.
        world.advance(450ms);
        EXPECT_EQ(qxak_tap_process_count(tap), 0u) << "joins only after the settling delay";
        world.advance(100ms);
        EXPECT_EQ(qxak_tap_process_count(tap), 1u);
        EXPECT_EQ(tapped_objects(), std::vector<ObjectId>{object});
        // Drops what was captured before the join, so the 0.5 below must come from the process
        // that has just been added.
        log.calls.clear();
        world.advance(500ms);
        EXPECT_NEAR(last_sample(), 0.5f, 1e-4);

        qxak_tap_destroy(tap);
        tap = nullptr;
        // The next case launches the same bundle id again; the old process has to be gone by then
        // or it would match too.
        world.quit(pid);
        world.run_until_idle();
    }
}

// The helpers arrive at 0 ms and 100 ms. At 450 ms neither is in; at 550 ms both are, although the
// second has then waited just 450 ms. The delay thus runs from the first arrival and is not
// restarted by later ones.
TEST_F(ProcessTapTest, HelpersJoiningInABurstAreAddedOnceAndLeaversStayListed) {
    const std::int32_t zoom = launch_zoom();
    open_bundle();
    // Read before clear_calls(), which wipes the record current_tap() works from. The tap is
    // updated in place, so the id stays good for the rest of the test.
    const ObjectId tap_id = current_tap();
    world.clear_calls();

    const std::int32_t first = world.launch({.responsible_pid = zoom});
    world.advance(100ms);
    const std::int32_t second = world.launch({.responsible_pid = zoom});
    world.advance(350ms);
    EXPECT_EQ(qxak_tap_process_count(tap), 1u);
    world.advance(100ms);
    EXPECT_EQ(qxak_tap_process_count(tap), 3u);
    EXPECT_EQ(world.tap_description(tap_id).value_or(simplat::TapDescription{}).processes,
              (std::vector<ObjectId>{world.audio_object(zoom), world.audio_object(first), world.audio_object(second)}));
    // One write of the description covers both helpers.
    EXPECT_EQ(calls_of(Call::kSetPropertyData, simplat::prop::kTapDescription).size(), 1u);
    EXPECT_TRUE(calls_of(Call::kCreateAggregateDevice).empty()) << "the device runs on through an update";

    // A process that quits triggers no write of its own: five seconds later the count is still 3
    // and there has been no second update.
    world.quit(first);
    world.advance(5s);
    EXPECT_EQ(qxak_tap_process_count(tap), 3u);
    EXPECT_EQ(calls_of(Call::kSetPropertyData, simplat::prop::kTapDescription).size(), 1u);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
}

TEST_F(ProcessTapTest, TheApplicationQuittingAndReturningIsCapturedAgain) {
    const std::int32_t zoom = launch_zoom(0.25f);
    open_bundle();
    world.quit(zoom);
    world.advance(3s);
    // The process that quit is still counted, since nothing has arrived to cause an update.
    EXPECT_EQ(qxak_tap_process_count(tap), 1u);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);

    const std::int32_t again = launch_zoom(0.75f);
    world.advance(600ms);
    EXPECT_EQ(qxak_tap_process_count(tap), 1u);
    // The count is 1 both before and after the return, so it proves nothing by itself. The list
    // shows that the update which brought in the new object also dropped the old one.
    EXPECT_EQ(tapped_objects(), std::vector<ObjectId>{world.audio_object(again)});
    log.calls.clear();
    world.advance(500ms);
    EXPECT_NEAR(last_sample(), 0.75f, 1e-4);
}

// Contrast with the dead-device test: here the tap is kept and just the aggregate is replaced, so
// the build number rises while the count of created taps stays at 1.
TEST_F(ProcessTapTest, ATapFormatChangeBuildsTheNextAggregateAroundTheSameTap) {
    launch_zoom(0.25f);
    open_bundle();
    const std::string first = aggregate_uid();
    const ObjectId tap_id = current_tap();

    world.set_tap_rate(tap_id, 44100);
    // Runs the work that is queued now without waiting for delayed work; the retry tests further
    // down rely on that difference.
    world.run_until_idle();
    const std::string second = aggregate_uid();
    ASSERT_TRUE(second.ends_with(".2")) << second;
    // Cutting the two characters ".1" and ".2" leaves the part with the UUID, which must be equal
    // because the tap is the same.
    EXPECT_EQ(second.substr(0, second.size() - 2), first.substr(0, first.size() - 2));
    EXPECT_EQ(current_tap(), tap_id);
    EXPECT_EQ(calls_of(Call::kCreateProcessTap).size(), 1u);
    // The tap now delivers 44100 Hz, but the device that wraps it is still brought to 48000.
    EXPECT_EQ(value_property<double>(only_aggregate(), simplat::prop::kNominalRate), 48000.0);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);

    log.calls.clear();
    world.advance(500ms);
    EXPECT_GT(log.frames(), 20000u);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-3);
}

TEST_F(ProcessTapTest, TheAggregateRateIsMovedTo48000OnlyWhenItIsOffByMoreThanHalfAHertz) {
    struct Case {
        double output_rate;
        bool set;
    };
    // 48000.4 is off by 0.4 Hz and stays as it is; 48000.6 is off by 0.6 Hz and is set, as is
    // 44100. The first two values of each kind differ by enough to show the limit lies between 0.4
    // and 0.6.
    for (const Case c : {Case{44100, true}, Case{48000.4, false}, Case{48000.6, true}}) {
        SCOPED_TRACE(c.output_rate);
        const ObjectId speakers =
            world.add_device({.uid = "spk-" + std::to_string(c.output_rate), .nominal_rate = c.output_rate,
                              .output_channels = 2});
        // The new aggregate takes its starting rate from the default output, so this must be set
        // before the capture opens. In the 48000.4 case the aggregate is expected to report that
        // very rate.
        world.set_default_output(speakers);
        launch_zoom();
        world.clear_calls();
        open_bundle();
        EXPECT_EQ(calls_of(Call::kSetPropertyData, simplat::prop::kNominalRate).size(), c.set ? 1u : 0u);
        EXPECT_EQ(value_property<double>(only_aggregate(), simplat::prop::kNominalRate),
                  c.set ? 48000.0 : c.output_rate);
        qxak_tap_destroy(tap);
        tap = nullptr;
    }
}

// Checks fall every 2 s after opening. The first second shifts the test's steps so that one check
// lands inside each: dead at 2 s, alive at 4 s, dead at 6 s, and dead at 8 s, which makes two in a
// row and sets off the rebuild.
TEST_F(ProcessTapTest, TwoDeadChecksInARowRebuildTapAndDevice) {
    launch_zoom(0.25f);
    open_bundle();
    world.advance(1s);

    world.set_alive(only_aggregate(), false);
    // The running flag looks at the device itself and turns 0 at once, before a check has noticed.
    EXPECT_EQ(qxak_tap_is_running(tap), 0);
    world.advance(2s);  // one dead check
    world.set_alive(only_aggregate(), true);
    world.advance(2s);  // alive again: the count starts over
    world.set_alive(only_aggregate(), false);
    world.advance(2s);  // one dead check
    EXPECT_TRUE(aggregate_uid().ends_with(".1"));
    EXPECT_EQ(calls_of(Call::kCreateProcessTap).size(), 1u);

    world.advance(2s);  // the second in a row
    EXPECT_TRUE(aggregate_uid().ends_with(".2")) << aggregate_uid();
    // Unlike a format change, this rebuild also replaces the tap: two were created, the first was
    // destroyed, and one is left.
    EXPECT_EQ(calls_of(Call::kCreateProcessTap).size(), 2u);
    EXPECT_EQ(calls_of(Call::kDestroyProcessTap).size(), 1u);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    EXPECT_EQ(qxak_tap_process_count(tap), 1u);

    log.calls.clear();
    world.advance(500ms);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-4);
}

TEST_F(ProcessTapTest, FailedRebuildsBackOffFromHalfASecondToThirtySeconds) {
    launch_zoom();
    open_bundle();
    world.advance(1s);
    world.clear_calls();
    // Armed after the open, so the faults hit rebuilds alone. Nine failures and then a success
    // make ten attempts with nine gaps between them.
    world.inject_failure({.call = Call::kCreateAggregateDevice, .times = 9});
    world.set_alive(only_aggregate(), false);
    world.advance(3s);  // dead at the checks of 2 s and 4 s: the rebuild fails
    EXPECT_EQ(calls_of(Call::kCreateAggregateDevice).size(), 1u);
    EXPECT_EQ(qxak_tap_is_running(tap), 0);

    // The nine gaps add up to 121.5 s, so the tenth attempt falls well within this stretch.
    world.advance(150s);
    const auto attempts = calls_of(Call::kCreateAggregateDevice);
    ASSERT_EQ(attempts.size(), 10u);
    std::vector<std::uint64_t> gaps_ms;
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        gaps_ms.push_back((attempts[i].host_time - attempts[i - 1].host_time) / 1'000'000);
    }
    // Host times are in nanoseconds, hence the division by a million above. The delay doubles from
    // 500 ms up to 16000; the next doubling would give 32000 and is cut to 30000.
    EXPECT_EQ(gaps_ms, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(attempts.back().status, simplat::Status::kOk);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);

    // One success starts the sequence over.
    world.clear_calls();
    world.inject_failure({.call = Call::kCreateAggregateDevice, .times = 1});
    world.set_alive(only_aggregate(), false);
    // Long enough for the worst case: up to 4 s until the second dead check, then 0.5 s until the
    // retry.
    world.advance(6s);
    const auto again = calls_of(Call::kCreateAggregateDevice);
    ASSERT_EQ(again.size(), 2u);
    // Had the delay not been reset by the success, this gap would be 30000 ms.
    EXPECT_EQ((again[1].host_time - again[0].host_time) / 1'000'000, 500u);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
}

// Three builds follow the first one: the format rebuild at once, a retry after 0.5 s and another 1
// s later. The first two of them hit the injected start failures.
TEST_F(ProcessTapTest, ARebuildWhoseDeviceWillNotStartIsRetriedInsteadOfStayingSilent) {
    launch_zoom(0.25f);
    open_bundle();
    world.inject_failure({.call = Call::kStartIo, .times = 2});
    world.set_tap_rate(current_tap(), 44100);
    world.run_until_idle();
    EXPECT_EQ(qxak_tap_is_running(tap), 0) << "a device that did not start is not reported as running";

    world.advance(500ms);  // the first retry fails too
    EXPECT_EQ(qxak_tap_is_running(tap), 0);
    world.advance(1s);  // the second succeeds
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    // Failed builds use up numbers too: .1 is the opening, .2 and .3 failed to start, .4 runs.
    EXPECT_TRUE(aggregate_uid().ends_with(".4")) << aggregate_uid();
    // One more procedure created than destroyed means that the failed builds released theirs and
    // just the running device still has one.
    EXPECT_TRUE(calls_of(Call::kCreateIoProc).size() == calls_of(Call::kDestroyIoProc).size() + 1);

    log.calls.clear();
    world.advance(500ms);
    EXPECT_GT(log.frames(), 20000u);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-3);
}

TEST_F(ProcessTapTest, ARebuildThatRaisesIsLoggedAndRetried) {
    launch_zoom(0.25f);
    open_bundle();
    // Created after the open, so the log holds the rebuild's messages and none from the start.
    qx::testing::LogCapture logs;
    world.inject_failure({.call = Call::kCreateAggregateDevice, .raise = true});
    world.set_tap_rate(current_tap(), 44100);
    // The format rebuild raises on the platform's queue, which runs it without a catch.
    ASSERT_NO_THROW(world.run_until_idle());
    EXPECT_EQ(qxak_tap_is_running(tap), 0);
    EXPECT_TRUE(testing::logged_one_raised_failure(logs, "qxak.tap", "format rebuild"));
    // The delayed restart is still due, half a second later.
    ASSERT_NO_THROW(world.advance(500ms));
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    log.calls.clear();
    world.advance(500ms);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-3);
}

// A full rebuild whose format listener add fails once, by raising or by its status: the
// rebuild counts as failed, is logged, and is retried until the watchers are back.
void ProcessTapTest::expect_full_rebuild_retried_after_a_failed_listener_add(bool raise, std::string_view error) {
    launch_zoom(0.25f);
    open_bundle();
    world.advance(1s);
    qx::testing::LogCapture logs;
    // Narrowed to the tap format, so other listeners are still added. It takes effect once, which
    // lets the retry succeed.
    world.inject_failure({.call = Call::kAddListener, .selector = simplat::prop::kTapFormat, .raise = raise});
    world.set_alive(only_aggregate(), false);
    ASSERT_NO_THROW(world.advance(3s));  // dead at the checks of 2 s and 4 s
    EXPECT_TRUE(testing::logged_one_raised_failure(logs, "qxak.tap", "full rebuild", error));
    // Failed adds do not count in current_tap(). If its result differs after the retry, a later
    // add has succeeded on another tap.
    const ObjectId broken_tap = current_tap();

    ASSERT_NO_THROW(world.advance(1s));  // the retry, half a second later
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    EXPECT_NE(current_tap(), broken_tap) << "the retry listens to the format of a fresh tap";
    const std::string rebuilt = aggregate_uid();

    // Both watchers work again: a format change rebuilds the device, and the timer's
    // checks find a dead one.
    world.set_tap_rate(current_tap(), 44100);
    world.run_until_idle();
    EXPECT_NE(aggregate_uid(), rebuilt);
    // A full rebuild is recognised by one more created tap; the format rebuild just above leaves
    // this number alone.
    const std::size_t taps = calls_of(Call::kCreateProcessTap).size();
    world.set_alive(only_aggregate(), false);
    // Two checks, 2 s apart, fall within 4 s at the latest, so the rebuild has happened by the end
    // of this.
    world.advance(5s);
    EXPECT_EQ(calls_of(Call::kCreateProcessTap).size(), taps + 1);
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    log.calls.clear();
    world.advance(500ms);
    EXPECT_NEAR(last_sample(), 0.25f, 1e-3);
}

TEST_F(ProcessTapTest, AFullRebuildWhoseListenerAddRaisesIsRetriedUntilItsWatchersAreBack) {
    expect_full_rebuild_retried_after_a_failed_listener_add(true, "injected platform exception");
}

TEST_F(ProcessTapTest, AFullRebuildWhoseListenerAddReturnsAnErrorIsRetriedUntilItsWatchersAreBack) {
    // A status that is merely returned must fail the rebuild just as an exception does, with the
    // same text a refused listener gives when the capture is opened.
    expect_full_rebuild_retried_after_a_failed_listener_add(
        false, "AudioObjectAddPropertyListenerBlock failed: OSStatus 'what' (2003329396)");
}

TEST_F(ProcessTapTest, StopTearsDownOnceAndNothingRunsAfterwards) {
    const std::int32_t zoom = launch_zoom();
    open_bundle();
    const ObjectId tap_id = current_tap();
    world.launch({.responsible_pid = zoom});  // an update is pending
    world.run_until_idle();

    EXPECT_EQ(qxak_tap_stop(tap), 0);
    // A second stop is allowed and also returns 0.
    EXPECT_EQ(qxak_tap_stop(tap), 0);
    EXPECT_EQ(qxak_tap_is_running(tap), 0);
    // Changes the format of the tap that was captured, to show that no listener is left to answer
    // it.
    world.set_tap_rate(tap_id, 44100);
    world.clear_calls();
    // Outlasts the pending process update and several device checks, so a timer that survived the
    // stop would show up as a call.
    world.advance(10s);
    EXPECT_TRUE(world.calls().empty());
    qxak_tap_destroy(tap);
    tap = nullptr;
    // After a stop the destroy has nothing left to tear down on the platform, so the record is
    // still empty.
    EXPECT_TRUE(world.calls().empty());
    EXPECT_TRUE(aggregates().empty());
    EXPECT_TRUE(world.audible(zoom));
}

}  // namespace
}  // namespace qxak
