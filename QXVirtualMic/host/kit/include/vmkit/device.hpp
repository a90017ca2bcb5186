#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vmkit/object.hpp"
#include "vmkit/stream.hpp"

namespace vmkit {

// How a device is built; every field has the kit's default.
struct DeviceParameters {
  std::string name = "Virtual Device";
  std::string manufacturer;
  std::string device_uid;
  std::string model_uid;
  std::string serial_number;
  std::string firmware_version;
  std::string icon_url;
  std::string configuration_application;
  bool can_be_default = true;
  bool can_be_default_for_system_sounds = true;
  std::uint32_t sample_rate = 44100;
  std::uint32_t channel_count = 2;
  std::uint32_t latency = 0;
  std::uint32_t safety_offset = 0;
  std::uint32_t zero_time_stamp_period = 0;  // 0: one second of frames
  bool clock_is_stable = true;
  std::uint32_t clock_algorithm = hal::kClockAlgorithmRaw;
  std::uint32_t clock_domain = 0;
  bool enable_mixing = true;
  bool enable_realtime_tracing = false;
};

// A device: its parameters, its streams, its properties and the I/O operations, each
// of which a plug-in may override. The defaults answer as a silent device.
class Device : public Object {
 public:
  Device(std::shared_ptr<Context> context, const DeviceParameters& params);
  ~Device() override;

  const DeviceParameters& GetParameters() const { return params_; }

  // Adds a stream owned by this device and returns it. The stand-in applies the
  // addition at once (the real kit may defer it until the server allows the change).
  std::shared_ptr<Stream> AddStreamAsync(const StreamParameters& params);

  std::vector<std::shared_ptr<Stream>> GetStreams() const;
  bool HasStream(hal::ObjectId id) const;

  // Start and stop of I/O, counted per client call.
  hal::Status StartIO(hal::ObjectId object, std::uint32_t client);
  hal::Status StopIO(hal::ObjectId object, std::uint32_t client);
  bool IsRunning() const { return io_clients_.load(std::memory_order_relaxed) > 0; }

  // Overridable operations.
  virtual std::uint32_t GetZeroTimeStampPeriod() const;
  virtual std::pair<std::uint32_t, std::uint32_t> GetPreferredChannelsForStereo() const;
  virtual bool GetIsHidden() const;
  virtual hal::Status GetZeroTimeStamp(hal::ObjectId object, std::uint32_t client, double* out_sample_time,
                                       std::uint64_t* out_host_time, std::uint64_t* out_seed);
  virtual hal::Status WillDoIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                                        bool* out_will_do, bool* out_will_do_in_place);
  virtual hal::Status BeginIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                                       std::uint32_t frame_count, const hal::IoCycleInfo* cycle);
  virtual hal::Status DoIOOperation(hal::ObjectId object, hal::ObjectId stream, std::uint32_t client,
                                    std::uint32_t operation, std::uint32_t frame_count,
                                    const hal::IoCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
  virtual hal::Status EndIOOperation(hal::ObjectId object, std::uint32_t client, std::uint32_t operation,
                                     std::uint32_t frame_count, const hal::IoCycleInfo* cycle);

 protected:
  // Changes the hidden flag on request of the server; the default accepts.
  virtual hal::Status SetIsHiddenImpl(bool hidden);

  std::optional<PropertyValue> GetProperty(const hal::PropertyAddress& address) const override;
  bool IsSettable(const hal::PropertyAddress& address) const override;
  hal::Status SetProperty(const hal::PropertyAddress& address, std::uint32_t size, const void* data) override;

 private:
  DeviceParameters params_;
  std::atomic<bool> hidden_{false};
  std::atomic<std::uint32_t> io_clients_{0};
  mutable std::mutex streams_mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by streams_mutex_
};

}  // namespace vmkit
