#pragma once

#include <cstdint>
#include <memory>

#include "loopback_device_info.hpp"
#include "loopback_shared.hpp"
#include "vmkit/device.hpp"

namespace qx::vmic {

// One of the two devices on the shared clock and ring: the feed (a hidden output whose
// every write-mix lands in the ring at the cycle's output sample time) or the
// microphone (an input whose every read-input takes the ring at the cycle's input
// sample time). Both are mono, 48000 Hz, 32-bit float.
//
// The I/O operations run on the server's real-time threads: no allocation, lock,
// logging or system call; refusals are status codes only.
class LoopbackDevice final : public vmkit::Device {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kZeroTimeStampPeriod = 16384;
  static constexpr std::uint32_t kClockDomain = hal::FourCC("qxvm");

  // Builds the device with its one stream.
  static std::shared_ptr<LoopbackDevice> Create(std::shared_ptr<vmkit::Context> context,
                                                const LoopbackDeviceInfo& info,
                                                std::shared_ptr<LoopbackShared> shared);

  LoopbackDevice(std::shared_ptr<vmkit::Context> context, const vmkit::DeviceParameters& params,
                 DeviceRole role, std::shared_ptr<LoopbackShared> shared);
  ~LoopbackDevice() override;

  DeviceRole role() const { return role_; }
  hal::ObjectId stream_id() const { return stream_id_; }

  std::uint32_t GetZeroTimeStampPeriod() const override;
  std::pair<std::uint32_t, std::uint32_t> GetPreferredChannelsForStereo() const override;
  bool GetIsHidden() const override;
  hal::Status GetZeroTimeStamp(hal::ObjectId object, std::uint32_t client, double* out_sample_time,
                               std::uint64_t* out_host_time, std::uint64_t* out_seed) override;
  hal::Status WillDoIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                                bool* out_will_do, bool* out_will_do_in_place) override;
  hal::Status BeginIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                               std::uint32_t frame_count, const hal::IoCycleInfo* cycle) override;
  hal::Status DoIOOperation(hal::ObjectId object, hal::ObjectId stream, std::uint32_t client,
                            std::uint32_t operation, std::uint32_t frame_count, const hal::IoCycleInfo* cycle,
                            void* main_buffer, void* secondary_buffer) override;
  hal::Status EndIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                             std::uint32_t frame_count, const hal::IoCycleInfo* cycle) override;

 protected:
  hal::Status SetIsHiddenImpl(bool hidden) override;

 private:
  const DeviceRole role_;
  const std::uint32_t channel_count_;
  const std::shared_ptr<LoopbackShared> shared_;
  hal::ObjectId stream_id_;  // 0 until the stream is added in Create; fixed afterwards
};

}  // namespace qx::vmic
