// The output-device list, the headphones guess and the device snapshot, through the C
// interface over the simulated platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit_fixture.hpp"
#include "qxak/qxak.h"

namespace qxak {
namespace {

using simplat::transport::kAggregate;
using simplat::transport::kAirPlay;
using simplat::transport::kBluetooth;
using simplat::transport::kBluetoothLe;
using simplat::transport::kBuiltIn;
using simplat::transport::kDisplayPort;
using simplat::transport::kHdmi;
using simplat::transport::kUsb;
using testing::last_error_text;

// The headphones guess has three outcomes. 255 stands for "can't tell", expected for a USB output
// without input channels and when there is no output device at all, so a test on nonzero would
// count it as a yes.
constexpr std::uint8_t kNo = 0;
constexpr std::uint8_t kYes = 1;
constexpr std::uint8_t kUnknown = 255;

// Holds strings of its own, since the C list it is filled from is freed before the tests look at
// the values.
struct Listed {
    std::string uid;
    std::string name;
    std::uint8_t headphones;
    bool is_default;
};

class OutputDevicesTest : public testing::KitTest {
protected:
    // The preferred output is set through a call that takes no handle, so it isn't tied to this
    // fixture's world. Without the reset, "hid" from the snapshot test would still be preferred
    // when the next test starts.
    void TearDown() override { qxak_output_set_preferred(nullptr); }

    // Returns copies in the order the C call gave them. It uses EXPECT because gtest's ASSERT
    // macros can't be used in a function that returns a value; after a failure the loop relies on
    // the null list and zero count set here.
    std::vector<Listed> listed() {
        qxak_output_device* list = nullptr;
        std::uint32_t count = 0;
        EXPECT_EQ(qxak_output_devices_list(&list, &count), 0) << last_error_text().value_or("");
        std::vector<Listed> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The headphones byte is kept raw because it has three values, while the default flag
            // is reduced to a bool.
            out.push_back({list[i].uid, list[i].name, list[i].is_headphones, list[i].is_system_default != 0});
        }
        // Has to follow the loop, which still reads the strings in the list; the count goes back
        // together with the pointer.
        qxak_output_devices_free(list, count);
        return out;
    }

    // An optional name keeps "no such device", a null pointer in the C record, apart from a name
    // that is empty.
    struct Snapshot {
        std::optional<std::string> input;
        std::optional<std::string> output;
        std::uint8_t headphones;
        bool installed;
        bool in_use;
    };

    // The UID picks the device reported as the virtual microphone and may be null. The record
    // starts zeroed, so name pointers a failed call didn't fill read as null.
    Snapshot snapshot(const char* mic_uid) {
        qxak_devices record{};
        EXPECT_EQ(qxak_devices_get(mic_uid, &record), 0) << last_error_text().value_or("");
        // Names are copied while the record still owns them, and the null checks are needed
        // because building a std::string from a null pointer is undefined.
        Snapshot out{record.default_input_name ? std::optional<std::string>(record.default_input_name) : std::nullopt,
                     record.default_output_name ? std::optional<std::string>(record.default_output_name)
                                                : std::nullopt,
                     record.output_is_headphones, record.virtual_mic_installed != 0, record.virtual_mic_in_use != 0};
        qxak_devices_free(&record);
        return out;
    }
};

TEST_F(OutputDevicesTest, HeadphonesGuessFollowsNamesTransportsAndDataSources) {
    struct Case {
        const char* what;
        simplat::DeviceSpec spec;
        std::uint8_t expected;
    };
    // The virtual transport gives no hint by itself: "Loopback" on it is unknown. The rows that
    // use it and expect a yes are therefore decided by the source name or the device name. HDMI
    // outweighs a name, as "Headphones Display" is a no, and a USB output counts as a yes with one
    // input channel but stays unknown without.
    const std::vector<Case> cases = {
        {"built-in on the jack", {.name = "MacBook Speakers", .transport = kBuiltIn,
                                  .output_sources = {{simplat::fourcc("hdpn"), "Jack"}}}, kYes},
        {"built-in on speakers", {.name = "MacBook Speakers", .transport = kBuiltIn,
                                  .output_sources = {{simplat::fourcc("ispk"), "Internal Speakers"}}}, kNo},
        {"built-in without a source", {.name = "Built-in", .transport = kBuiltIn}, kNo},
        {"source named headphones", {.name = "Out", .transport = simplat::transport::kVirtual,
                                     .output_sources = {{7, "External Headphones"}}}, kYes},
        {"Chinese device name", {.name = "蓝牙耳机", .transport = simplat::transport::kVirtual}, kYes},
        {"bluetooth", {.name = "Speaker", .transport = kBluetooth}, kYes},
        {"bluetooth LE", {.name = "Buds", .transport = kBluetoothLe}, kYes},
        {"HDMI named headphones", {.name = "Headphones Display", .transport = kHdmi}, kNo},
        {"DisplayPort", {.name = "Monitor", .transport = kDisplayPort}, kNo},
        {"AirPlay", {.name = "Living room", .transport = kAirPlay}, kNo},
        {"USB headset", {.name = "Headset", .transport = kUsb, .input_channels = 1}, kYes},
        {"USB without input", {.name = "DAC", .transport = kUsb}, kUnknown},
        {"other transport", {.name = "Loopback", .transport = simplat::transport::kVirtual}, kUnknown},
    };
    int n = 0;
    // Taken by value because the loop completes the spec. Devices pile up in the same world, so
    // the UIDs "dev0", "dev1" and so on pick out the one just added.
    for (Case c : cases) {
        c.spec.uid = "dev" + std::to_string(n++);
        // Without output channels the device would be left out of the list and there would be no
        // guess to check.
        c.spec.output_channels = 2;
        world.add_device(c.spec);
        // Without this flag a device missing from the list would skip the comparison and the case
        // would pass.
        bool found = false;
        for (const Listed& device : listed()) {
            if (device.uid == c.spec.uid) {
                found = true;
                EXPECT_EQ(device.headphones, c.expected) << c.what;
            }
        }
        EXPECT_TRUE(found) << c.what;
    }
}

// Nine devices go in and four come out. The microphone has no outputs, one device is hidden, one
// is dead, and two aggregates carry UID prefixes that are filtered. The filter needs both prefix
// and transport: the same prefix on USB stays, and so does an aggregate with another UID.
TEST_F(OutputDevicesTest, ListKeepsUsableOutputsInOrderAndMarksTheDefault) {
    world.add_device({.uid = "mic", .name = "Mic", .input_channels = 1});
    world.add_device({.uid = "hidden", .name = "Hidden", .hidden = true, .output_channels = 2});
    world.add_device({.uid = "dead", .name = "Dead", .alive = false, .output_channels = 2});
    world.add_device({.uid = "VPAUAggregateAudioDevice-1", .transport = kAggregate, .output_channels = 2});
    world.add_device({.uid = "CADefaultDeviceAggregate-9", .transport = kAggregate, .output_channels = 2});
    world.add_device({.uid = "VPAUAggregateAudioDevice-usb", .name = "Odd", .transport = kUsb, .output_channels = 2});
    world.add_device({.uid = "mine", .name = "My Aggregate", .transport = kAggregate, .output_channels = 2});
    const simplat::ObjectId speakers = world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    world.add_device({.uid = "nameless", .output_channels = 2});
    world.set_default_output(speakers);

    const std::vector<Listed> devices = listed();
    std::vector<std::string> uids;
    for (const Listed& device : devices) {
        uids.push_back(device.uid);
        // Checks both directions: "spk" must carry the flag and the other devices must not.
        EXPECT_EQ(device.is_default, device.uid == "spk") << device.uid;
    }
    // Comparing whole vectors also pins the order, which is the order in which the devices were
    // added.
    EXPECT_EQ(uids, (std::vector<std::string>{"VPAUAggregateAudioDevice-usb", "mine", "spk", "nameless"}));

    // With no default output the list is still returned, with no entry flagged.
    world.set_default_output(simplat::kNoObject);
    for (const Listed& device : listed()) {
        EXPECT_FALSE(device.is_default) << device.uid;
    }
}

TEST_F(OutputDevicesTest, DeviceWithoutReadableNameIsListedUnderItsUid) {
    world.add_device({.uid = "nameless", .name = "Nameless", .output_channels = 2});
    // Makes reading the name fail although the device has one. The listing must still succeed and
    // put the UID "nameless" where "Nameless" would have been.
    world.inject_failure({.call = simplat::Call::kGetPropertyData, .selector = simplat::prop::kName});
    const std::vector<Listed> devices = listed();
    // Stops the test here on a wrong size, as the next line indexes the first element.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "nameless");
}

// An empty list is a success, not an error, because listed() also expects status 0.
TEST_F(OutputDevicesTest, EmptyWorldListsNothing) { EXPECT_TRUE(listed().empty()); }

TEST_F(OutputDevicesTest, SnapshotNamesDefaultsAndTheVirtualMicrophone) {
    const simplat::ObjectId mic = world.add_device({.uid = "mic", .name = "Built-in Mic", .input_channels = 1});
    const simplat::ObjectId speakers = world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    world.add_device({.uid = "bt", .name = "Buds", .transport = kBluetooth, .output_channels = 2});
    const simplat::ObjectId hidden =
        world.add_device({.uid = "hid", .name = "Hidden", .hidden = true, .output_channels = 2});
    // The UID matches the one passed to snapshot(), which is what makes the microphone count as
    // installed. The id is kept to switch its running state later.
    const simplat::ObjectId feed =
        world.add_device({.uid = "io.orvandelle.desktop.mic", .name = "Virtual Mic", .input_channels = 1});
    world.set_default_input(mic);
    world.set_default_output(speakers);

    Snapshot now = snapshot("io.orvandelle.desktop.mic");
    EXPECT_EQ(now.input, "Built-in Mic");
    EXPECT_EQ(now.output, "Speakers");
    EXPECT_EQ(now.headphones, kNo);
    EXPECT_TRUE(now.installed);
    EXPECT_FALSE(now.in_use);

    // Installed and in use are separate: the device was already found above, and only running
    // elsewhere turns the second flag on.
    world.set_running_elsewhere(feed, true);
    EXPECT_TRUE(snapshot("io.orvandelle.desktop.mic").in_use);

    // The preferred output counts as the current one while it is usable.
    qxak_output_set_preferred("bt");
    // The headphones guess moves along with the name, so it describes the preferred Bluetooth
    // output and not the system default.
    now = snapshot("io.orvandelle.desktop.mic");
    EXPECT_EQ(now.output, "Buds");
    EXPECT_EQ(now.headphones, kYes);

    // A hidden device isn't usable, so the snapshot falls back to the system default although the
    // preference names an existing device.
    qxak_output_set_preferred("hid");
    EXPECT_EQ(snapshot(nullptr).output, "Speakers");
    (void)hidden;

    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce. The real feed is still running here, so both flags being false shows that they
    // depend on the UID passed in.
    for (const char* absent : {static_cast<const char*>(nullptr), "", "no-such-mic"}) {
        now = snapshot(absent);
        EXPECT_FALSE(now.installed);
        EXPECT_FALSE(now.in_use);
    }
}

// Having no devices is still a successful call. Headphones must be 255 and not 0, since there is
// no output to judge.
TEST_F(OutputDevicesTest, SnapshotWithoutDevicesHasNoNamesAndUnknownHeadphones) {
    const Snapshot now = snapshot("io.orvandelle.desktop.mic");
    EXPECT_EQ(now.input, std::nullopt);
    EXPECT_EQ(now.output, std::nullopt);
    EXPECT_EQ(now.headphones, kUnknown);
    EXPECT_FALSE(now.installed);
}

}  // namespace
}  // namespace qxak
