#pragma once

// The simulated world's loopback device pair carried by the real plug-in: each cycle of
// the world's feed device is a write-mix cycle of the plug-in's feed device, and each
// cycle of the world's microphone a read-input cycle of the plug-in's microphone, at the
// same sample times, as the audio server would run them. The plug-in reads the world's
// host clock, which it shares.
//
//   auto loopback = vmsim::PluginLoopback::Load(bundle_dir).value();
//   simplat::LoopbackPair pair = world.add_loopback_pair({.backend = loopback});
//
// The world calls it on its I/O thread only, one call at a time.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "simplat/loopback.hpp"
#include "vmserver/plugin_host.hpp"

namespace vmsim {

class PluginLoopback final : public simplat::LoopbackBackend {
 public:
  // Loads the bundle in a test host, starts its driver and finds the two devices by the
  // UIDs the world's pair uses.
  static std::expected<std::shared_ptr<PluginLoopback>, std::string> Load(
      const std::filesystem::path& bundle, const simplat::LoopbackPairSpec& uids = {});

  void write(std::int64_t sample_time, const float* samples, std::uint32_t frames) override;
  void read(std::int64_t sample_time, float* samples, std::uint32_t frames) override;

  // The first cycle status that was not success (kOk while every cycle succeeded).
  // Safe to read from any thread while cycles still run.
  hal::Status first_failure() const { return first_failure_.load(std::memory_order_acquire); }

 private:
  explicit PluginLoopback(vmserver::PluginHost host) : host_(std::move(host)) {}
  void Note(hal::Status status);

  vmserver::PluginHost host_;
  hal::ObjectId feed_ = hal::kNoObject;
  hal::ObjectId feed_stream_ = hal::kNoObject;
  hal::ObjectId mic_ = hal::kNoObject;
  hal::ObjectId mic_stream_ = hal::kNoObject;
  std::atomic<hal::Status> first_failure_{hal::kOk};  // set by the I/O thread
};

}  // namespace vmsim
