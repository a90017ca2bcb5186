#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "vmhost/audio_server_plugin.hpp"
#include "vmhost/control.hpp"
#include "vmserver/plugin_host.hpp"

namespace vmic_test {

inline constexpr char kFeedUid[] = "io.orvandelle.desktop.feed";
inline constexpr char kMicUid[] = "io.orvandelle.desktop.virtualmic";
inline constexpr std::uint64_t kBuildHostTime = 5'000'000'000;

// The value the tests write for sample time t: never 0, exact in a float.
inline float ToneAt(std::int64_t t) { return static_cast<float>(1 + ((t % 9973) + 9973) % 9973); }

inline std::vector<float> Tone(std::int64_t start, std::uint32_t frames) {
  std::vector<float> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    samples[i] = ToneAt(start + i);
  }
  return samples;
}

// A fresh copy of the plug-in loaded into a test host, on a host clock at
// kBuildHostTime with one tick per nanosecond and an empty system log.
class VirtualMicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmhost::SetHostTime(kBuildHostTime);
    vmhost::SetTimebase(1, 1);
    vmhost::ClearLog();
    vmhost::ClearFaults();
    auto loaded = vmserver::PluginHost::Load(QX_VMIC_BUNDLE_DIR);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    host_.emplace(std::move(*loaded));
  }

  void TearDown() override { vmhost::ClearFaults(); }

  // Builds the driver and finds both devices and their streams.
  void StartDriver() {
    ASSERT_NE(host_->CreateDriver(), nullptr);
    const auto feed = host_->FindDevice(kFeedUid);
    const auto mic = host_->FindDevice(kMicUid);
    ASSERT_TRUE(feed && mic);
    feed_ = *feed;
    mic_ = *mic;
    const auto feed_stream = host_->FirstStream(feed_);
    const auto mic_stream = host_->FirstStream(mic_);
    ASSERT_TRUE(feed_stream && mic_stream);
    feed_stream_ = *feed_stream;
    mic_stream_ = *mic_stream;
  }

  hal::Status Write(double output_time, std::vector<float> samples) {
    return host_->WriteMixCycle(feed_, feed_stream_, output_time, samples);
  }

  // Reads frames from the microphone at an input time; the buffer starts full of a
  // marker so that untouched samples show.
  std::vector<float> Read(double input_time, std::uint32_t frames) {
    std::vector<float> buffer(frames, -7.0f);
    EXPECT_EQ(host_->ReadInputCycle(mic_, mic_stream_, input_time, buffer), hal::kOk);
    return buffer;
  }

  std::optional<vmserver::PluginHost> host_;
  hal::ObjectId feed_ = 0;
  hal::ObjectId mic_ = 0;
  hal::ObjectId feed_stream_ = 0;
  hal::ObjectId mic_stream_ = 0;
};

}  // namespace vmic_test
