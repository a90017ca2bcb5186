/*
 * Checks what the two devices tell the audio server about themselves: identity, clock settings,
 * streams, format and the IO operations they take part in. The expected values that differ between
 * the devices sit in one table row per device, and the tests loop over both rows, so whatever is
 * written out in a loop body must hold for the feed and the microphone alike. Devices are looked
 * up by UID where identity matters, and by the fixture's ids elsewhere.
 */
#include "vmic_fixture.hpp"

namespace vmic_test {
namespace {

using DevicesTest = VirtualMicTest;

// Expected values in which the feed and the microphone differ. The device's single stream must be
// listed under stream_scope, while other_scope must list none.
struct Identity {
  const char* uid;
  const char* name;
  const char* model_uid;
  std::uint32_t can_be_default;
  std::uint32_t hidden;
  std::uint32_t stream_scope;
  std::uint32_t other_scope;
  std::uint32_t direction;
  std::uint32_t terminal;
};

// Applications play into the feed, so its stream is in the output scope with direction 0. It is
// hidden and cannot become the default device.
constexpr Identity kFeed{"io.orvandelle.desktop.feed", "Orvandelle Feed", "io.orvandelle.desktop.driver:feed", 0, 1,
                         hal::kScopeOutput, hal::kScopeInput, 0, hal::kTerminalSpeaker};
// The mirror image of the feed: an input stream with direction 1, visible to users and allowed as
// the default input.
constexpr Identity kMic{"io.orvandelle.desktop.virtualmic", "Orvandelle Mic", "io.orvandelle.desktop.driver:mic", 1, 0,
                        hal::kScopeInput, hal::kScopeOutput, 1, hal::kTerminalMicrophone};

TEST_F(DevicesTest, PublishesIdentityAndClockOfBothDevices) {
  StartDriver();
  for (const Identity& id : {kFeed, kMic}) {
    // Adds the UID to every failure message, as both devices run through the same checks.
    SCOPED_TRACE(id.uid);
    const auto device = host_->FindDevice(id.uid);
    // Stops here if the device is missing, because the next line dereferences the result.
    ASSERT_TRUE(device);
    const hal::ObjectId d = *device;
    EXPECT_EQ(host_->GetU32(d, hal::prop::kOwner), hal::kPlugInObject);
    EXPECT_EQ(host_->GetString(d, hal::prop::kName), id.name);
    EXPECT_EQ(host_->GetString(d, hal::prop::kManufacturer), "Orvandelle");
    EXPECT_EQ(host_->GetString(d, hal::prop::kModelUid), id.model_uid);
    // The devices' own version, apart from the bundle's (the product version).
    EXPECT_EQ(host_->GetString(d, hal::prop::kFirmwareVersion), "0.1.0");
    EXPECT_EQ(host_->GetString(d, hal::prop::kSerialNumber), "");
    EXPECT_EQ(host_->GetString(d, hal::prop::kIconUrl), "");
    EXPECT_EQ(host_->GetString(d, hal::prop::kConfigurationApp), "");
    EXPECT_EQ(host_->GetU32(d, hal::prop::kCanBeDefault), id.can_be_default);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kCanBeDefaultForSystemSounds), 0u);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kIsHidden), id.hidden);
    EXPECT_EQ(host_->GetF64(d, hal::prop::kNominalSampleRate), 48000.0);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kLatency), 0u);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kSafetyOffset), 0u);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kZeroTimeStampPeriod), 16384u);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kClockIsStable), 1u);
    EXPECT_EQ(host_->GetU32(d, hal::prop::kClockAlgorithm), hal::FourCC("raww"));
    EXPECT_EQ(host_->GetU32(d, hal::prop::kClockDomain), hal::FourCC("qxvm"));
    EXPECT_EQ(host_->GetU32(d, hal::prop::kSupportsMixing), 1u);
    // A mono device has only channel 1, so left and right both map to it.
    EXPECT_EQ(host_->GetU32Array(d, hal::prop::kPreferredChannelsForStereo), (std::vector<std::uint32_t>{1, 1}));
  }
}

TEST_F(DevicesTest, EachDeviceHasOneMonoFloatStreamInItsDirection) {
  StartDriver();
  for (const Identity& id : {kFeed, kMic}) {
    SCOPED_TRACE(id.uid);
    const hal::ObjectId d = *host_->FindDevice(id.uid);
    const auto streams = host_->GetU32Array(d, hal::prop::kStreams, id.stream_scope);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 1u);
    // The query for the other scope must succeed with an empty list; a failed query gives no value
    // and would not equal an empty vector.
    EXPECT_EQ(host_->GetU32Array(d, hal::prop::kStreams, id.other_scope), std::vector<std::uint32_t>{});
    const hal::ObjectId s = streams->front();
    EXPECT_EQ(host_->GetU32(s, hal::prop::kOwner), d);
    EXPECT_EQ(host_->GetU32(s, hal::prop::kDirection), id.direction);
    // Channel numbers count from 1, not 0.
    EXPECT_EQ(host_->GetU32(s, hal::prop::kStartingChannel), 1u);
    EXPECT_EQ(host_->GetU32(s, hal::prop::kLatency), 0u);
    EXPECT_EQ(host_->GetU32(s, hal::prop::kTerminalType), id.terminal);
    const auto format = host_->GetFormat(s);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_rate, 48000.0);
    EXPECT_EQ(format->format_id, hal::FourCC("lpcm"));
    EXPECT_EQ(format->format_flags, 9u);
    // The sizes follow from each other: 32 bits are 4 bytes, times one channel gives 4 bytes per
    // frame, times one frame gives 4 bytes per packet. A change to the sample type or channel
    // count has to change them together.
    EXPECT_EQ(format->bytes_per_packet, 4u);
    EXPECT_EQ(format->frames_per_packet, 1u);
    EXPECT_EQ(format->bytes_per_frame, 4u);
    EXPECT_EQ(format->channels_per_frame, 1u);
    EXPECT_EQ(format->bits_per_channel, 32u);
  }
}

TEST_F(DevicesTest, HiddenFlagCannotBeChanged) {
  StartDriver();
  for (const hal::ObjectId device : {feed_, mic_}) {
    // One of the two values equals the current flag, so the refusal must not depend on whether the
    // write would change anything.
    for (const std::uint32_t value : {0u, 1u}) {
      EXPECT_EQ(host_->SetU32(device, hal::prop::kIsHidden, value), hal::kErrUnsupportedOperation);
    }
  }
  // Reads the flags back, since a setter could report an error and still have stored the value.
  EXPECT_EQ(host_->GetU32(feed_, hal::prop::kIsHidden), 1u);
  EXPECT_EQ(host_->GetU32(mic_, hal::prop::kIsHidden), 0u);
}

TEST_F(DevicesTest, WillDoOnlyItsOwnOperationAlwaysInPlace) {
  StartDriver();
  struct Case {
    hal::ObjectId device;
    std::uint32_t operation;
    bool will_do;
  };
  // Each device is asked for its own operation, the other device's and one that belongs to
  // neither.
  const Case cases[] = {
      {feed_, hal::kIoWriteMix, true},   {feed_, hal::kIoReadInput, false}, {feed_, hal::FourCC("mixo"), false},
      {mic_, hal::kIoReadInput, true},   {mic_, hal::kIoWriteMix, false},   {mic_, hal::FourCC("mixo"), false},
  };
  for (const Case& c : cases) {
    // Both outputs start at the opposite of what is expected, so a call that returns kOk without
    // writing them fails. In place must be reported as true even for operations the device
    // declines.
    bool will_do = !c.will_do;
    bool in_place = false;
    EXPECT_EQ(host_->table().WillDoIOOperation(host_->driver(), c.device, 0, c.operation, &will_do, &in_place),
              hal::kOk);
    EXPECT_EQ(will_do, c.will_do) << c.device << " " << c.operation;
    EXPECT_TRUE(in_place);
  }
  bool flag = false;
  // One output is null at a time and the other valid, so each null check is exercised by itself.
  EXPECT_EQ(host_->table().WillDoIOOperation(host_->driver(), mic_, 0, hal::kIoReadInput, nullptr, &flag),
            hal::kErrIllegalOperation);
  EXPECT_EQ(host_->table().WillDoIOOperation(host_->driver(), mic_, 0, hal::kIoReadInput, &flag, nullptr),
            hal::kErrIllegalOperation);
}

}  // namespace
}  // namespace vmic_test
