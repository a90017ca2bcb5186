/*
 * Checks the clock both devices publish through GetZeroTimeStamp: the latest period boundary at or
 * before the current host time, as a pair of sample time and host time with a seed. Each test
 * starts the driver, which anchors the clock at kBuildHostTime, sets the simulated host time and
 * compares the stamp returned. The feed and the microphone must answer alike, since audio passes
 * between them by sample time.
 */
#include "vmic_fixture.hpp"

namespace vmic_test {
namespace {

// The sample time starts at -1, which no test expects, so an output the driver left unwritten
// fails the comparison. Equality is exact, also for the double.
struct Stamp {
  double sample_time = -1;
  std::uint64_t host_time = 0;
  std::uint64_t seed = 0;
  bool operator==(const Stamp&) const = default;
};

class ZeroTimeStampTest : public VirtualMicTest {
 protected:
  Stamp StampOf(hal::ObjectId device) {
    Stamp stamp;
    EXPECT_EQ(host_->table().GetZeroTimeStamp(host_->driver(), device, 0, &stamp.sample_time, &stamp.host_time,
                                              &stamp.seed),
              hal::kOk);
    return stamp;
  }
};

TEST_F(ZeroTimeStampTest, OneSecondAfterTheAnchorBothDevicesGiveTheSecondBoundary) {
  StartDriver();  // anchored at kBuildHostTime, one tick per nanosecond
  vmhost::SetHostTime(kBuildHostTime + 1'000'000'000);
  // 48000 Hz, 16384 frames: 341333333.33 ticks per period, so k = 2.
  const Stamp expected{32768.0, kBuildHostTime + 682'666'666, 1};
  // 1000000000 / 341333333.33 is 2.93, so two periods have passed: 2 x 16384 = 32768 frames, and
  // 682666666.67 ticks cut to whole ticks.
  EXPECT_EQ(StampOf(feed_), expected);
  EXPECT_EQ(StampOf(mic_), expected);
}

TEST_F(ZeroTimeStampTest, BeforeTheAnchorItIsSampleTimeZeroAtTheAnchor) {
  StartDriver();
  // Rounding down alone would give period -1 here; the stamp must stay at period 0 instead.
  vmhost::SetHostTime(kBuildHostTime - 1);
  EXPECT_EQ(StampOf(mic_), (Stamp{0.0, kBuildHostTime, 1}));
  vmhost::SetHostTime(0);
  EXPECT_EQ(StampOf(feed_), (Stamp{0.0, kBuildHostTime, 1}));
}

TEST_F(ZeroTimeStampTest, StaysWithinAPeriodAndStepsAtTheNextBoundary) {
  StartDriver();
  vmhost::SetHostTime(kBuildHostTime + 1'000'000'000);
  const Stamp first = StampOf(mic_);
  // 1020000000 ticks after the anchor is still short of the third boundary at 1024000000.
  vmhost::AdvanceHostTime(20'000'000);
  EXPECT_EQ(StampOf(mic_), first);
  EXPECT_EQ(StampOf(feed_), first);
  // The third boundary lies at 3 x 341333333.33 ticks.
  vmhost::SetHostTime(kBuildHostTime + 1'100'000'000);
  const Stamp third = StampOf(mic_);
  EXPECT_EQ(third.sample_time, 49152.0);
  EXPECT_NEAR(static_cast<double>(third.host_time - kBuildHostTime), 1'024'000'000.0, 1.0);
}

TEST_F(ZeroTimeStampTest, FollowsTheHostTimeBase) {
  // 24 MHz host ticks (numer 125, denom 3): 8192000 ticks per period.
  vmhost::SetTimebase(125, 3);
  StartDriver();
  vmhost::SetHostTime(kBuildHostTime + 24'000'000);
  // 24000000 / 8192000 is again 2.93, so the stamp lies 2 x 8192000 = 16384000 ticks after the
  // anchor.
  EXPECT_EQ(StampOf(feed_), (Stamp{32768.0, kBuildHostTime + 16'384'000, 1}));
}

TEST_F(ZeroTimeStampTest, RefusesForeignObjectsAndNullOutputs) {
  StartDriver();
  double sample_time = 0;
  std::uint64_t host_time = 0;
  std::uint64_t seed = 0;
  const auto& t = host_->table();
  // A stream is an object of the driver but not a device, so it has no clock to report.
  EXPECT_EQ(t.GetZeroTimeStamp(host_->driver(), mic_stream_, 0, &sample_time, &host_time, &seed),
            hal::kErrBadObject);
  EXPECT_EQ(t.GetZeroTimeStamp(host_->driver(), mic_, 0, nullptr, &host_time, &seed), hal::kErrIllegalOperation);
  EXPECT_EQ(t.GetZeroTimeStamp(host_->driver(), mic_, 0, &sample_time, nullptr, &seed), hal::kErrIllegalOperation);
  EXPECT_EQ(t.GetZeroTimeStamp(host_->driver(), feed_, 0, &sample_time, &host_time, nullptr),
            hal::kErrIllegalOperation);
}

}  // namespace
}  // namespace vmic_test
