/*
 * Checks the C interface at its edges: record layout, status and rate texts, the per-thread error
 * text, null and malformed arguments, and the life of a handle. Most calls go through a wrapper
 * that turns a thrown error into a status code and stores its text for the calling thread, so a
 * text has to be read before that thread's next wrapped call. Handle tests put a fake tap behind
 * the real C functions to see which queue they use and when they let the object go. Tests on
 * KitTest run against a simulated platform, and the last test runs with none bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

#include "kit_fixture.hpp"
#include "qxak/error.hpp"
#include "qxak/kit_objects.hpp"

namespace qxak {
namespace {

using testing::KitTest;
using testing::last_error_text;

// Both stand in where a callback must be non-null for creation to get as far as the check under
// test.
void ignore_capture(void*, const float*, uint32_t, uint64_t) {}
uint32_t ignore_render(void*, float*, uint32_t) { return 0; }

TEST(InterfaceLayout, VersionAndRecordSizes) {
    EXPECT_EQ(qxak_abi_version(), 1);
    const struct {
        // Kinds 0 to 5 are known. Values on either side, including the smallest int32, answer 0
        // instead of failing, so a caller can tell an unknown kind from a real size.
        int32_t kind;
        uint32_t size;
    } cases[] = {{0, 32}, {1, 24}, {2, 24}, {3, 8}, {4, 8}, {5, 24}, {-1, 0}, {6, 0}, {INT32_MIN, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(qxak_abi_struct_size(c.kind), c.size) << "kind " << c.kind;
    }
}

// A caller that reads the records by offset breaks silently when a field moves. In the first
// record a pointer takes eight bytes, which puts name at 8, the two 32-bit values at 16 and 20,
// and one-byte flags from 24 on.
TEST(InterfaceLayout, FieldOffsetsFollowTheRecordOrder) {
    EXPECT_EQ(offsetof(qxak_meeting_app, name), 8u);
    EXPECT_EQ(offsetof(qxak_meeting_app, pid), 16u);
    EXPECT_EQ(offsetof(qxak_meeting_app, process_count), 20u);
    EXPECT_EQ(offsetof(qxak_meeting_app, in_call), 24u);
    EXPECT_EQ(offsetof(qxak_meeting_app, is_browser), 26u);
    EXPECT_EQ(offsetof(qxak_audio_process, responsible_pid), 4u);
    EXPECT_EQ(offsetof(qxak_audio_process, bundle_id), 8u);
    EXPECT_EQ(offsetof(qxak_audio_process, running_output), 17u);
    EXPECT_EQ(offsetof(qxak_output_device, is_headphones), 16u);
    EXPECT_EQ(offsetof(qxak_devices, default_output_name), 8u);
    EXPECT_EQ(offsetof(qxak_devices, virtual_mic_in_use), 18u);
    EXPECT_EQ(offsetof(qxak_accessibility, reduce_motion), 2u);
}

// The status is read as four bytes, highest first, and shown as letters if each one is printable.
// 1852797029 is 0x6E6F7065, which spells n, o, p, e; -50 is 0xFFFFFFCE, whose bytes aren't
// printable, so the plain number is shown.
TEST(StatusText, PrintableCodesShowTheirLettersOthersTheNumber) {
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {1852797029, "'nope' (1852797029)"},
        {-50, "-50"},
        {0, "0"},
        {0x6E6D6421, "'nmd!' (1852662817)"},
        {0x7F6F6F6F, "2138009455"},  // DEL is not printable
        {-1, "-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_status_text(c.status), c.text);
    }
    // The failed call's name and the status text are joined into one message. A platform call that
    // fails carries -7, whatever its own status was.
    EXPECT_EQ(os_call_error("AudioDeviceStart(7)", -50).message(), "AudioDeviceStart(7) failed: OSStatus -50");
    EXPECT_EQ(os_call_error("AudioDeviceStart(7)", -50).code(), -7);
}

// A whole number gets ".0" added, also when it is zero or negative, while other values keep the
// fewest digits that read back as the same number. That's why 0.1 doesn't turn into a long row of
// digits.
TEST(RateText, ShortestRoundTripWithOneDecimalForWholeNumbers) {
    EXPECT_EQ(rate_text(44100), "44100.0");
    EXPECT_EQ(rate_text(48000.5), "48000.5");
    EXPECT_EQ(rate_text(0.1), "0.1");
    EXPECT_EQ(rate_text(-1), "-1.0");
    EXPECT_EQ(rate_text(0), "0.0");
}

TEST(LastError, IsPerThreadAndClearedByTheNextWrappedSuccess) {
    // Starts with a value so that the empty result must come from the new thread. The join makes
    // the read below free of a race.
    std::optional<std::string> fresh_thread = "unread";
    std::thread([&] { fresh_thread = last_error_text(); }).join();
    EXPECT_EQ(fresh_thread, std::nullopt);

    EXPECT_EQ(qxak_meeting_apps_list(nullptr, nullptr), -1);
    // Every read gives the text; the stored text stays.
    EXPECT_EQ(last_error_text(), "null output pointer");
    EXPECT_EQ(last_error_text(), "null output pointer");

    std::optional<std::string> other_before;
    std::optional<std::string> other_after;
    std::thread([&] {
        other_before = last_error_text();
        // Fails on purpose, to give the other thread a text of its own while this thread's text is
        // still stored.
        qxak_tap_stop(nullptr);
        other_after = last_error_text();
    }).join();
    EXPECT_EQ(other_before, std::nullopt);
    EXPECT_EQ(other_after, "null tap");
    EXPECT_EQ(last_error_text(), "null output pointer");  // untouched by the other thread

    // A call that is not wrapped leaves the text; a wrapped success clears it.
    EXPECT_EQ(qxak_abi_version(), 1);
    EXPECT_EQ(last_error_text(), "null output pointer");
    // Accepts null. The wrapped call after it does nothing except succeed, and that alone empties
    // the stored text.
    qxak_string_free(nullptr);
    EXPECT_EQ(run_wrapped([] {}), 0);
    EXPECT_EQ(last_error_text(), std::nullopt);
}

// A kit error keeps its own code and text. Other exceptions share -10, with what() as the text, so
// no C++ exception crosses the C boundary.
TEST(LastError, WrapperPassesKitErrorsAndTurnsOtherFailuresIntoMinusTen) {
    EXPECT_EQ(run_wrapped([] { throw QXAKError(-8, "capture sample rate is 0.0"); }), -8);
    EXPECT_EQ(last_error_text(), "capture sample rate is 0.0");
    EXPECT_EQ(run_wrapped([] { throw std::runtime_error("disk on fire"); }), -10);
    EXPECT_EQ(last_error_text(), "disk on fire");
}

TEST_F(KitTest, NullArgumentsAreReportedNotFollowed) {
    qxak_meeting_app* apps = nullptr;
    qxak_audio_process* procs = nullptr;
    qxak_output_device* outputs = nullptr;
    uint32_t count = 0;
    // The calls run while this array is being built, each replacing the text of the one before. By
    // the time the loop starts just the last text is left, so the loop compares statuses and the
    // texts are checked by the calls after it.
    const struct {
        const char* what;
        int32_t status;
        const char* text;
    } cases[] = {
        {"apps list", qxak_meeting_apps_list(&apps, nullptr), "null output pointer"},
        {"apps count", qxak_meeting_apps_list(nullptr, &count), "null output pointer"},
        {"processes", qxak_audio_processes_list(&procs, nullptr), "null output pointer"},
        {"outputs", qxak_output_devices_list(&outputs, nullptr), "null output pointer"},
        {"devices", qxak_devices_get("mic", nullptr), "null output pointer"},
        {"accessibility", qxak_accessibility_prefs(nullptr), "null output pointer"},
        {"tap stop", qxak_tap_stop(nullptr), "null tap"},
        {"voice stop", qxak_voice_io_stop(nullptr), "null voice IO"},
        {"device stop", qxak_device_io_stop(nullptr), "null device IO"},
        {"voice config", qxak_voice_io_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), "null argument"},
        {"feed render", qxak_virtual_mic_feed_create("x", nullptr, nullptr, nullptr), "null render callback"},
        {"output render", qxak_output_device_create("x", nullptr, nullptr, nullptr), "null render callback"},
        {"input capture", qxak_input_device_create("x", nullptr, nullptr, nullptr), "null capture callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, -1);
    }
    // Each text is read right after its own call.
    EXPECT_EQ(qxak_accessibility_prefs(nullptr), -1);
    EXPECT_EQ(last_error_text(), "null output pointer");
    EXPECT_EQ(qxak_voice_io_stop(nullptr), -1);
    EXPECT_EQ(last_error_text(), "null voice IO");
    // With a valid config the other null arguments are still refused, so the config isn't the only
    // one checked.
    qxak_voice_io_config config{};
    EXPECT_EQ(qxak_voice_io_create(&config, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(last_error_text(), "null argument");
    EXPECT_EQ(qxak_input_device_create("x", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(last_error_text(), "null capture callback");

    // Queries answer 0, destroy and the free functions do nothing.
    EXPECT_EQ(qxak_tap_is_running(nullptr), 0);
    EXPECT_EQ(qxak_tap_process_count(nullptr), 0u);
    EXPECT_EQ(qxak_voice_io_is_running(nullptr), 0);
    EXPECT_EQ(qxak_voice_io_rebuild_count(nullptr), 0u);
    EXPECT_EQ(qxak_device_io_is_running(nullptr), 0);
    EXPECT_EQ(qxak_device_io_device_sample_rate(nullptr), 0.0);
    EXPECT_EQ(qxak_device_io_buffer_frames(nullptr), 0u);
    qxak_tap_destroy(nullptr);
    qxak_voice_io_destroy(nullptr);
    qxak_device_io_destroy(nullptr);
    qxak_meeting_apps_free(nullptr, 0);
    // A null list with a count of 3 must not be walked: the pointer decides, not the count.
    qxak_meeting_apps_free(nullptr, 3);
    qxak_audio_processes_free(nullptr, 0);
    qxak_output_devices_free(nullptr, 0);
    qxak_devices_free(nullptr);
    // Unlike the calls above, null is a valid argument here and gives success.
    EXPECT_EQ(qxak_output_set_preferred(nullptr), 0);
}

TEST_F(KitTest, DirectChecksOfTapCreationLeaveTheOutPointerAlone) {
    // An address that is compared but never followed. A null start value couldn't show whether the
    // call wrote to the pointer.
    auto* sentinel = reinterpret_cast<qxak_tap*>(0x1234);
    const struct {
        int32_t pid;
        const char* text;
    } pids[] = {{0, "invalid pid 0"}, {-7, "invalid pid -7"}};
    for (const auto& c : pids) {
        qxak_tap* out = sentinel;
        EXPECT_EQ(qxak_tap_create_for_pid(c.pid, ignore_capture, nullptr, &out), -1);
        EXPECT_EQ(last_error_text(), c.text);
        EXPECT_EQ(out, sentinel);
    }
    // 0xC3 opens a two-byte UTF-8 sequence, but the terminator follows it. Text that isn't valid
    // UTF-8 is treated like an empty or null id.
    const char bad_utf8[] = {'u', 's', '.', static_cast<char>(0xC3), 0};
    for (const char* id : {static_cast<const char*>(nullptr), "", bad_utf8}) {
        qxak_tap* out = sentinel;
        EXPECT_EQ(qxak_tap_create_for_bundle(id, ignore_capture, nullptr, &out), -1);
        EXPECT_EQ(last_error_text(), "empty bundle id");
        EXPECT_EQ(out, sentinel);
    }
    // After the direct check the out pointer is cleared before anything else is looked at.
    qxak_tap* out = sentinel;
    // The id is valid here, so the call gets past the direct check, clears the pointer and then
    // trips over the callback. The order matters to callers: after a bad id their pointer still
    // holds its old value.
    EXPECT_EQ(qxak_tap_create_for_bundle("us.zoom.xos", nullptr, nullptr, &out), -1);
    EXPECT_EQ(last_error_text(), "null capture callback");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qxak_tap_create_for_bundle("us.zoom.xos", ignore_capture, nullptr, nullptr), -1);
    EXPECT_EQ(last_error_text(), "null output pointer");
}

// Unlike tap creation, device creation clears the out pointer even when the UID is empty, null or
// invalid. A missing feed device has its own code, -6, while other missing devices give -5.
TEST_F(KitTest, DeviceCreationNamesTheMissingDevice) {
    world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    // The byte 0xFF never occurs in UTF-8, so this UID counts as empty and gives -1 instead of a
    // failed lookup.
    const char bad_utf8[] = {static_cast<char>(0xFF), 0};
    auto* sentinel = reinterpret_cast<qxak_device_io*>(0x1234);
    const struct {
        const char* what;
        int32_t (*create)(const char*, qxak_device_io**);
        const char* uid;
        int32_t status;
        const char* text;
    } cases[] = {
        {"feed", [](const char* u, qxak_device_io** o) { return qxak_virtual_mic_feed_create(u, ignore_render, nullptr, o); },
         "vmic.feed", -6, "virtual microphone feed device vmic.feed not found"},
        {"output", [](const char* u, qxak_device_io** o) { return qxak_output_device_create(u, ignore_render, nullptr, o); },
         "usb-9", -5, "no device with UID usb-9"},
        {"input", [](const char* u, qxak_device_io** o) { return qxak_input_device_create(u, ignore_capture, nullptr, o); },
         "usb-9", -5, "no device with UID usb-9"},
        {"empty", [](const char* u, qxak_device_io** o) { return qxak_output_device_create(u, ignore_render, nullptr, o); },
         "", -1, "empty device UID"},
        {"null uid", [](const char* u, qxak_device_io** o) { return qxak_input_device_create(u, ignore_capture, nullptr, o); },
         nullptr, -1, "empty device UID"},
        {"bad utf-8", [](const char* u, qxak_device_io** o) { return qxak_virtual_mic_feed_create(u, ignore_render, nullptr, o); },
         bad_utf8, -1, "empty device UID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qxak_device_io* out = sentinel;
        EXPECT_EQ(c.create(c.uid, &out), c.status);
        EXPECT_EQ(last_error_text(), c.text);
        EXPECT_EQ(out, nullptr);
    }
}

// The UID must match exactly, including case, so "SPK" isn't found. Null, empty and invalid text
// answer 0 rather than an error; 0x80 is a continuation byte with no lead byte before it.
TEST_F(KitTest, DeviceExistsLooksTheUidUp) {
    world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    EXPECT_EQ(qxak_device_exists("spk"), 1);
    EXPECT_EQ(qxak_device_exists("SPK"), 0);
    EXPECT_EQ(qxak_device_exists(""), 0);
    EXPECT_EQ(qxak_device_exists(nullptr), 0);
    const char bad_utf8[] = {'s', static_cast<char>(0x80), 0};
    EXPECT_EQ(qxak_device_exists(bad_utf8), 0);
}

TEST_F(KitTest, ProcessTapSupportFollowsTheSystemVersion) {
    const struct {
        simplat::OsVersion version;
        int32_t supported;
    } cases[] = {{{14, 4, 0}, 1}, {{14, 3, 9}, 0}, {{15, 0, 0}, 1}, {{13, 9, 0}, 0}, {{14, 4, 1}, 1}};
    for (const auto& c : cases) {
        world.set_os_version(c.version);
        EXPECT_EQ(qxak_process_tap_supported(), c.supported) << c.version.major << "." << c.version.minor;
    }
}

TEST_F(KitTest, DevicesFreeClearsThePointersSoASecondFreeIsHarmless) {
    qxak_devices devices{};
    // The record's free function releases these strings, so they have to come from c_string() and
    // not be literals.
    devices.default_input_name = c_string("Mic");
    devices.default_output_name = c_string("Speakers");
    qxak_devices_free(&devices);
    EXPECT_EQ(devices.default_input_name, nullptr);
    EXPECT_EQ(devices.default_output_name, nullptr);
    qxak_devices_free(&devices);
}

// A kit object that records its control calls and the queue they ran on.
class FakeTap : public TapObject {
public:
    // With fail_start set, start() throws a kit error, which lets a test follow a failed start
    // through open_handle and the wrapper.
    explicit FakeTap(simplat::World& world, bool fail_start = false)
        : queue_(world.make_queue("qxak.tap")), fail_start_(fail_start) {}
    simplat::Queue& queue() override { return *queue_; }
    void start() override {
        expect_on_queue();
        if (fail_start_) {
            throw QXAKError(-3, "no running process matches us.zoom.xos");
        }
        running_ = true;
    }
    void stop() override {
        expect_on_queue();
        running_ = false;
        // Counts every call, also on a stopped object, so tests can see that the interface passes
        // a repeated stop on.
        ++stops;
    }
    bool is_running() const override {
        expect_on_queue();
        return running_;
    }
    // Has no queue check, unlike the three control methods, so the test doesn't require the count
    // to be read on the queue.
    std::uint32_t process_count() const override { return 3; }

    int stops = 0;

private:
    // A call on the wrong queue is recorded as a test failure but doesn't end the call, so the
    // rest of the sequence can still be checked.
    void expect_on_queue() const { EXPECT_TRUE(queue_->is_current()); }
    std::shared_ptr<simplat::Queue> queue_;
    bool fail_start_;
    bool running_ = false;
};

TEST_F(KitTest, HandleLifeCycleRunsControlOnTheObjectsQueue) {
    auto object = std::make_shared<FakeTap>(world);
    // Watches the object without owning it. After the reset below the handle holds the sole
    // reference, so an expired pointer at the end proves that destroy gave it up.
    std::weak_ptr<FakeTap> watch = object;
    qxak_tap* tap = open_handle<qxak_tap>(object);
    object.reset();
    // No start was called from here: open_handle starts the object before it returns the handle.
    EXPECT_EQ(qxak_tap_is_running(tap), 1);
    EXPECT_EQ(qxak_tap_process_count(tap), 3u);

    EXPECT_EQ(qxak_meeting_apps_list(nullptr, nullptr), -1);  // leaves a text behind
    EXPECT_EQ(qxak_tap_stop(tap), 0);
    EXPECT_EQ(last_error_text(), std::nullopt);
    EXPECT_EQ(qxak_tap_stop(tap), 0);
    EXPECT_EQ(qxak_tap_is_running(tap), 0);
    EXPECT_EQ(watch.lock()->stops, 2);

    // Destroy stops once more and gives up the handle's reference: the object ends.
    qxak_tap_destroy(tap);
    EXPECT_TRUE(watch.expired());
}

TEST_F(KitTest, DestroyStopsARunningObject) {
    auto object = std::make_shared<FakeTap>(world);
    FakeTap* raw = object.get();
    auto keep = object;  // outlives the handle so the stop can be seen
    // Moves one reference into the handle while keep holds the other. A use count of 1 after
    // destroy shows that the handle's share is gone and nothing else kept one.
    qxak_tap* tap = open_handle<qxak_tap>(std::move(object));
    qxak_tap_destroy(tap);
    EXPECT_EQ(raw->stops, 1);
    EXPECT_EQ(keep.use_count(), 1);
}

TEST_F(KitTest, AFailedStartHandsOutNoHandleAndReleasesTheObject) {
    auto object = std::make_shared<FakeTap>(world, true);
    std::weak_ptr<FakeTap> watch = object;
    qxak_tap* out = reinterpret_cast<qxak_tap*>(0x1);
    // Follows the order of a create function: clear the pointer, then open. The throw skips the
    // second assignment, so the pointer stays null, and unwinding drops the reference that was
    // moved in.
    const int32_t status = run_wrapped([&] {
        out = nullptr;
        out = open_handle<qxak_tap>(std::move(object));
    });
    EXPECT_EQ(status, -3);
    EXPECT_EQ(last_error_text(), "no running process matches us.zoom.xos");
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(watch.expired());
}

// Uses TEST rather than the fixture, so no platform is bound while it runs; a binding left behind
// by an earlier test would break it. The list call can report -10, while the queries have no
// status and fall back to fixed answers.
TEST(InterfaceUnbound, CallsWithoutAPlatformFailCleanly) {
    qxak_meeting_app* apps = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(qxak_meeting_apps_list(&apps, &count), -10);
    EXPECT_EQ(last_error_text(), "no audio platform is bound");
    EXPECT_EQ(qxak_device_exists("spk"), 0);
    EXPECT_EQ(qxak_process_tap_supported(), 0);
    EXPECT_EQ(qxak_microphone_permission(), 3);
    EXPECT_EQ(qxak_system_audio_permission(), 3);
}

}  // namespace
}  // namespace qxak
