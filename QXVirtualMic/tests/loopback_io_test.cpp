
/*
 * Checks the path of audio from the feed to the microphone: write cycles on the feed store samples
 * in a ring by sample time, and read cycles on the microphone copy out the frames for the times
 * they ask for. The ring keeps one lap of 32768 frames before the write end, and everything
 * outside that window, or never written, must read as silence. Tone gives samples that depend on
 * their frame time, so a block returned for the wrong time does not match. The tests also cover
 * rounding, gaps, backward writes and refused arguments.
 */
#include "vmic_fixture.hpp"

namespace vmic_test {
namespace {

using LoopbackIoTest = VirtualMicTest;

// The length of one lap in frames. The expected windows below are computed from it, so it must
// match the ring's real size.
constexpr std::int64_t kCapacity = 32768;

std::vector<float> Zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

TEST_F(LoopbackIoTest, MicIsSilentBeforeAnyWrite) {
  StartDriver();
  // Includes a negative time and times far beyond one lap: an untouched ring must be silent
  // wherever it is read.
  for (const double start : {0.0, -5000.0, 1e6, 123456789.0}) {
    EXPECT_EQ(Read(start, 512), Zeros(512)) << start;
  }
}

TEST_F(LoopbackIoTest, ToneWrittenAtOutputTimeIsReadAtTheSameInputTime) {
  StartDriver();
  constexpr std::int64_t kStart = 163840;
  for (std::int64_t t = kStart; t < kStart + 8 * 512; t += 512) {
    ASSERT_EQ(Write(static_cast<double>(t), Tone(t, 512)), hal::kOk);
  }
  // Read in cycles of another size: the samples follow sample time, not cycles.
  for (std::int64_t t = kStart; t + 480 <= kStart + 8 * 512; t += 480) {
    EXPECT_EQ(Read(static_cast<double>(t), 480), Tone(t, 480)) << t;
  }
}

TEST_F(LoopbackIoTest, CycleTimesRoundToTheNearestFrameHalvesAwayFromZero) {
  StartDriver();
  struct Case {
    double output_time;
    std::int64_t frame;
  };
  // Ascending, so that no write is more than a lap below an earlier one.
  for (const Case c : {Case{-40000.4, -40000}, Case{-1000.5, -1001}, Case{2000.5, 2001}, Case{2999.49, 2999}}) {
    ASSERT_EQ(Write(c.output_time, Tone(c.frame, 64)), hal::kOk);
    EXPECT_EQ(Read(static_cast<double>(c.frame), 64), Tone(c.frame, 64)) << c.output_time;
  }
}

TEST_F(LoopbackIoTest, OnlyTheKeptWindowBeforeTheWriteEndIsHeard) {
  StartDriver();
  constexpr std::int64_t kStart = 100000;
  // Writes two full laps, frames 100000 to 165535, so the second lap replaces the first. The kept
  // window is then 132768 up to but not including the end at 165536.
  for (std::int64_t t = kStart; t < kStart + 2 * kCapacity; t += 1024) {
    ASSERT_EQ(Write(static_cast<double>(t), Tone(t, 1024)), hal::kOk);
  }
  constexpr std::int64_t kEnd = kStart + 2 * kCapacity;

  // At or after the write end: nothing yet.
  EXPECT_EQ(Read(static_cast<double>(kEnd), 256), Zeros(256));
  EXPECT_EQ(Read(static_cast<double>(kEnd + 5000), 256), Zeros(256));
  // A full lap or more old: gone.
  EXPECT_EQ(Read(static_cast<double>(kEnd - kCapacity - 256), 256), Zeros(256));
  // Straddling the end: samples up to end - 1, then silence.
  std::vector<float> expected = Tone(kEnd - 100, 100);
  // Pads the 100 real samples with 156 zeros, the part of the read beyond the write end.
  expected.resize(256, 0.0f);
  EXPECT_EQ(Read(static_cast<double>(kEnd - 100), 256), expected);
  // Straddling the oldest kept frame: silence, then samples.
  expected = Zeros(100);
  // The read starts 100 frames before the window, so 100 zeros are followed by the 156 oldest kept
  // samples.
  const auto kept = Tone(kEnd - kCapacity, 156);
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(Read(static_cast<double>(kEnd - kCapacity - 100), 256), expected);
}

TEST_F(LoopbackIoTest, WriteLongerThanTheRingKeepsItsNewestPart) {
  StartDriver();
  constexpr std::int64_t kStart = 50000;
  ASSERT_EQ(Write(static_cast<double>(kStart), Tone(kStart, 40000)), hal::kOk);

  // 40000 - 32768 = 7232, so the first 7232 frames of the block do not fit and must read as
  // silence, even though they were part of the same write.
  std::vector<float> expected = Zeros(7232);
  const auto kept = Tone(kStart + 7232, 40000 - 7232);
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(Read(static_cast<double>(kStart), 40000), expected);
}

TEST_F(LoopbackIoTest, GapAfterThePreviousWriteIsSilencedNotStale) {
  StartDriver();
  // A full ring of tone, then a write that leaves a gap over slots holding older audio.
  ASSERT_EQ(Write(0.0, Tone(0, kCapacity)), hal::kOk);
  ASSERT_EQ(Write(40000.0, Tone(40000, 1024)), hal::kOk);

  // The gap covers frames 32768 to 39999. One lap earlier the same slots held frames 0 to 7231,
  // which would be heard here if the second write did not clear them.
  EXPECT_EQ(Read(static_cast<double>(kCapacity), 40000 - kCapacity), Zeros(40000 - kCapacity));
  EXPECT_EQ(Read(40000.0, 1024), Tone(40000, 1024));
  // Kept frames before the gap are still heard.
  EXPECT_EQ(Read(20000.0, 512), Tone(20000, 512));
}

TEST_F(LoopbackIoTest, EarlierWriteMovesTheEndBackButTheHighWaterMarkStays) {
  StartDriver();
  // Puts both the write end and the high-water mark at 101024, so frames below 101024 - 32768 =
  // 68256 can no longer be heard.
  ASSERT_EQ(Write(100000.0, Tone(100000, 1024)), hal::kOk);

  // Within a lap of the high-water mark: the earlier write is heard, later frames are not.
  ASSERT_EQ(Write(90000.0, Tone(90000, 1024)), hal::kOk);
  EXPECT_EQ(Read(90000.0, 1024), Tone(90000, 1024));
  // The write end moved back to 91024, so these frames now count as not yet written although they
  // were stored before.
  EXPECT_EQ(Read(100000.0, 1024), Zeros(1024));

  // More than a lap below the high-water mark: silence.
  ASSERT_EQ(Write(60000.0, Tone(60000, 1024)), hal::kOk);
  // Frame 60000 is below 68256. The mark did not follow the write end back, so the write succeeds
  // but stays unheard.
  EXPECT_EQ(Read(60000.0, 1024), Zeros(1024));
}

TEST_F(LoopbackIoTest, FeedNeverReadsAndMicNeverWrites) {
  StartDriver();
  // Filled with a marker value instead of zeros, so that silence written into the buffer would
  // show up as a change.
  std::vector<float> feed_buffer(256, -7.0f);
  EXPECT_EQ(host_->ReadInputCycle(feed_, feed_stream_, 0.0, feed_buffer), hal::kOk);
  EXPECT_EQ(feed_buffer, std::vector<float>(256, -7.0f));

  std::vector<float> tone = Tone(0, 256);
  // An operation the device does not perform is answered with kOk and has no effect; it is not an
  // error.
  EXPECT_EQ(host_->WriteMixCycle(mic_, mic_stream_, 0.0, tone), hal::kOk);
  EXPECT_EQ(Read(0.0, 256), Zeros(256));
}

TEST_F(LoopbackIoTest, RingKeepsItsContentsAcrossStopAndStart) {
  StartDriver();
  ASSERT_EQ(host_->table().StartIO(host_->driver(), feed_, 1), hal::kOk);
  ASSERT_EQ(Write(4096.0, Tone(4096, 512)), hal::kOk);
  // Stopping the feed must not clear the ring, nor may starting the microphone afterwards: frames
  // stay readable by sample time.
  ASSERT_EQ(host_->table().StopIO(host_->driver(), feed_, 1), hal::kOk);
  ASSERT_EQ(host_->table().StartIO(host_->driver(), mic_, 2), hal::kOk);
  EXPECT_EQ(Read(4096.0, 512), Tone(4096, 512));
}

TEST_F(LoopbackIoTest, IoCallsRefuseWrongStreamsNullArgumentsAndForeignObjects) {
  StartDriver();
  std::vector<float> buffer(64, 0.0f);
  const hal::IoCycleInfo cycle = vmserver::PluginHost::Cycle(0.0, 0.0, 64);
  // Fixes the client at 0 and the length at 64 frames, leaving the arguments that the cases vary.
  const auto do_io = [&](hal::ObjectId device, hal::ObjectId stream, std::uint32_t operation,
                         const hal::IoCycleInfo* info, void* data) {
    return host_->table().DoIOOperation(host_->driver(), device, stream, 0, operation, 64, info, data, nullptr);
  };
  struct Case {
    const char* what;
    hal::Status got;
    hal::Status expected;
  };
  // The calls run while this array is being built; the loop below only compares the results. In
  // each case one argument is wrong and the rest are valid, so the status points at that argument.
  const Case cases[] = {
      {"feed with the mic's stream", do_io(feed_, mic_stream_, hal::kIoWriteMix, &cycle, buffer.data()),
       hal::kErrBadStream},
      {"mic with the feed's stream", do_io(mic_, feed_stream_, hal::kIoReadInput, &cycle, buffer.data()),
       hal::kErrBadStream},
      {"mic with no stream", do_io(mic_, hal::kNoObject, hal::kIoReadInput, &cycle, buffer.data()),
       hal::kErrBadStream},
      {"null cycle", do_io(mic_, mic_stream_, hal::kIoReadInput, nullptr, buffer.data()),
       hal::kErrIllegalOperation},
      {"null buffer", do_io(feed_, feed_stream_, hal::kIoWriteMix, &cycle, nullptr), hal::kErrIllegalOperation},
      {"a stream as device", do_io(mic_stream_, mic_stream_, hal::kIoReadInput, &cycle, buffer.data()),
       hal::kErrBadObject},
      {"the plug-in as device", do_io(hal::kPlugInObject, mic_stream_, hal::kIoReadInput, &cycle, buffer.data()),
       hal::kErrBadObject},
      {"unknown device", do_io(9999, mic_stream_, hal::kIoReadInput, &cycle, buffer.data()), hal::kErrBadObject},
      {"begin on unknown device",
       host_->table().BeginIOOperation(host_->driver(), 9999, 0, hal::kIoReadInput, 64, &cycle), hal::kErrBadObject},
      {"end on unknown device",
       host_->table().EndIOOperation(host_->driver(), 9999, 0, hal::kIoReadInput, 64, &cycle), hal::kErrBadObject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
}

TEST_F(LoopbackIoTest, OutOfRangeCycleTimesWriteNothingAndReadSilence) {
  StartDriver();
  ASSERT_EQ(Write(0.0, Tone(0, 256)), hal::kOk);
  // 1e300 is finite but far outside the 64-bit integer range, where converting it to a frame
  // number would be undefined behaviour.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_EQ(Write(bad, Tone(0, 256)), hal::kOk);
    // Frames 0 to 255 hold a tone, so a bad time mistaken for 0 would be heard here instead of
    // silence.
    EXPECT_EQ(Read(bad, 256), Zeros(256));
  }
  // The earlier block is still heard, so the bad writes did not move the write end or the
  // high-water mark out of reach.
  EXPECT_EQ(Read(0.0, 256), Tone(0, 256));
}

}  // namespace
}  // namespace vmic_test
