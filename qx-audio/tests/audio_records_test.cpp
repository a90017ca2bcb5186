/*
 * Pins the exact JSON text of the audio records, the permission words and the defaults of a device
 * snapshot. Comparing the dumped strings, not parsed values, makes the order of the keys part of
 * what is tested.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/audio_backend.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/audio/output_device.hpp"
#include "qx/audio/permission.hpp"

namespace {

using namespace qx::audio;

TEST(AudioRecordsTest, MeetingAppJsonKeysInOrderWithNulls) {
    // The members are filled by position, so reordering them in the struct changes what these
    // values mean. The last two flags differ, which would reveal a swap.
    MeetingApp app{"us.zoom.xos", "Zoom", 4242, true, 1700000000000ULL, false, true};
    EXPECT_EQ(nlohmann::ordered_json(app).dump(),
              R"({"bundleId":"us.zoom.xos","name":"Zoom","pid":4242,"inCall":true,)"
              R"("callStartedAtUnixMs":1700000000000,"isBrowser":false,"producingAudio":true})");
    // Both unset optionals must appear as null instead of being left out.
    MeetingApp bare{"com.example", "Example", std::nullopt, false, std::nullopt, true, false};
    EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
              R"({"bundleId":"com.example","name":"Example","pid":null,"inCall":false,)"
              R"("callStartedAtUnixMs":null,"isBrowser":true,"producingAudio":false})");
}

TEST(AudioRecordsTest, OutputDeviceAndAccessibilityJson) {
    // Headphones unknown is null here, while the next device has a known true.
    EXPECT_EQ(nlohmann::ordered_json(OutputDevice{"uid-1", "Speakers", std::nullopt, true}).dump(),
              R"({"uid":"uid-1","name":"Speakers","isHeadphones":null,"isSystemDefault":true})");
    EXPECT_EQ(nlohmann::ordered_json(OutputDevice{"uid-2", "AirPods", true, false}).dump(),
              R"({"uid":"uid-2","name":"AirPods","isHeadphones":true,"isSystemDefault":false})");
    EXPECT_EQ(nlohmann::ordered_json(AccessibilityPrefs{true, false, true}).dump(),
              R"({"reduceTransparency":true,"increaseContrast":false,"reduceMotion":true})");
}

TEST(AudioRecordsTest, PermissionWords) {
    EXPECT_EQ(nlohmann::ordered_json(PermissionKind::SystemAudio).dump(), R"("systemAudio")");
    EXPECT_EQ(nlohmann::ordered_json(PermissionKind::Microphone).dump(), R"("microphone")");
    EXPECT_EQ(nlohmann::ordered_json(PermissionStatus::NotDetermined).dump(), R"("notDetermined")");
    EXPECT_EQ(permission_status_from_byte(1), PermissionStatus::Denied);
    // 3 is the last byte that is cast, and is Unknown itself; 7 lies beyond the range and takes
    // the fallback.
    EXPECT_EQ(permission_status_from_byte(3), PermissionStatus::Unknown);
    EXPECT_EQ(permission_status_from_byte(7), PermissionStatus::Unknown);
}

TEST(AudioRecordsTest, EmptyDeviceSnapshot) {
    const DeviceSnapshot empty;
    // Joined with ||, so a single member that is set by default fails the check.
    EXPECT_FALSE(empty.default_input_name || empty.default_output_name || empty.output_is_headphones);
    EXPECT_FALSE(empty.virtual_mic_installed || empty.virtual_mic_in_use || empty.virtual_mic_feed_in_use);
}

}  // namespace
