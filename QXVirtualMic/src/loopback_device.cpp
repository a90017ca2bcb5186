/*
 * Implements both ends of the loopback in one class, with the role picking the direction. Create
 * describes the device, constructs it and adds its one stream. In a cycle, WillDoIOOperation
 * claims a single operation per role, and DoIOOperation moves the samples between the caller's
 * buffer and the shared ring at the cycle's sample time. Both devices take their zero time stamps
 * from the same shared clock, which is what makes a time written by the feed mean the same to the
 * microphone.
 */
#include "loopback_device.hpp"

#include <cmath>

#include "vmhost/host_time.hpp"

namespace qx::vmic {
namespace {

// The seed of the zero time stamps: the timeline never changes.
constexpr std::uint64_t kTimelineSeed = 1;

// A cycle's sample time as a ring time, rounded to the nearest frame (halves away
// from zero). A time that is not finite or beyond the ring's range maps out of range,
// which the ring treats as nothing to write and silence to read.
std::int64_t RingTime(double sample_time) {
  constexpr auto kLimit = static_cast<double>(TimedRingBuffer::kMaxSampleTime);
  // Written as a negated comparison so that NaN, which fails every comparison, is caught here as
  // well. The limit is 2^60, which a double holds exactly.
  if (!(std::fabs(sample_time) <= kLimit)) {
    // One past the limit is enough for the ring's range check to refuse it, and it keeps llround
    // away from values it cannot represent.
    return TimedRingBuffer::kMaxSampleTime + 1;
  }
  // For example, 1000.4 becomes 1000 and 1000.5 becomes 1001.
  return std::llround(sample_time);
}

vmkit::StreamParameters StreamParams(DeviceRole role) {
  vmkit::StreamParameters params;
  // Directions are seen from the client: it plays into the feed and records from the microphone.
  params.direction = role == DeviceRole::kFeed ? vmkit::Direction::kOutput : vmkit::Direction::kInput;
  params.starting_channel = 1;
  // The sizes depend on each other: 1 channel x 32 bits = 4 bytes per frame, and 1 frame per
  // packet = 4 bytes per packet. DoIOOperation relies on this layout when it casts the buffer to
  // float.
  params.format = hal::StreamFormat{
      .sample_rate = LoopbackDevice::kSampleRate,
      .format_id = hal::kFormatLinearPcm,
      .format_flags = hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked,
      .bytes_per_packet = 4,
      .frames_per_packet = 1,
      .bytes_per_frame = 4,
      .channels_per_frame = 1,
      .bits_per_channel = 32,
  };
  params.latency = 0;
  return params;
}

}  // namespace

std::shared_ptr<LoopbackDevice> LoopbackDevice::Create(std::shared_ptr<vmkit::Context> context,
                                                       const LoopbackDeviceInfo& info,
                                                       std::shared_ptr<LoopbackShared> shared) {
  vmkit::DeviceParameters params;
  params.name = info.name;
  params.manufacturer = info.manufacturer;
  params.device_uid = info.device_uid;
  params.model_uid = info.model_uid;
  params.firmware_version = info.firmware_version;
  params.serial_number.clear();
  params.icon_url.clear();
  params.configuration_application.clear();
  // The feed is never offered as a default device.
  params.can_be_default = info.role == DeviceRole::kMic;
  params.can_be_default_for_system_sounds = false;
  params.sample_rate = kSampleRate;
  params.channel_count = 1;
  params.latency = 0;
  params.safety_offset = 0;
  // Must equal the period the shared clock was built with, because the stamps advance by the
  // clock's period and not by this value.
  params.zero_time_stamp_period = kZeroTimeStampPeriod;
  params.clock_is_stable = true;
  params.clock_algorithm = hal::kClockAlgorithmRaw;
  // Both devices report the same domain, since their stamps come from one clock.
  params.clock_domain = kClockDomain;
  params.enable_mixing = true;
  params.enable_realtime_tracing = false;

  auto device = std::make_shared<LoopbackDevice>(std::move(context), params, info.role, std::move(shared));
  // The stream needs a constructed device, so its id can only be stored afterwards. This must
  // happen before the device is handed out: DoIOOperation compares against stream_id_ and would
  // refuse the real stream with kErrBadStream.
  const auto stream = device->AddStreamAsync(StreamParams(info.role));
  device->stream_id_ = stream->GetID();
  return device;
}

LoopbackDevice::LoopbackDevice(std::shared_ptr<vmkit::Context> context, const vmkit::DeviceParameters& params,
                               DeviceRole role, std::shared_ptr<LoopbackShared> shared)
    : vmkit::Device(std::move(context), params),
      role_(role),
      channel_count_(1),
      shared_(std::move(shared)),
      stream_id_(hal::kNoObject) {}

LoopbackDevice::~LoopbackDevice() = default;

std::uint32_t LoopbackDevice::GetZeroTimeStampPeriod() const { return kZeroTimeStampPeriod; }

// Channel numbers start at 1. With a single channel, left and right both name channel 1.
std::pair<std::uint32_t, std::uint32_t> LoopbackDevice::GetPreferredChannelsForStereo() const {
  return channel_count_ >= 2 ? std::pair<std::uint32_t, std::uint32_t>{1, 2}
                             : std::pair<std::uint32_t, std::uint32_t>{1, 1};
}

bool LoopbackDevice::GetIsHidden() const { return role_ == DeviceRole::kFeed; }

// Visibility follows from the role alone, so a request to change it is refused.
hal::Status LoopbackDevice::SetIsHiddenImpl(bool) { return hal::kErrUnsupportedOperation; }

hal::Status LoopbackDevice::GetZeroTimeStamp(hal::ObjectId object, std::uint32_t, double* out_sample_time,
                                             std::uint64_t* out_host_time, std::uint64_t* out_seed) {
  if (object != GetID()) {
    return hal::kErrBadObject;
  }
  if (out_sample_time == nullptr || out_host_time == nullptr || out_seed == nullptr) {
    return hal::kErrIllegalOperation;
  }
  shared_->clock.ZeroTimeStamp(mach_absolute_time(), out_sample_time, out_host_time);
  *out_seed = kTimelineSeed;
  return hal::kOk;
}

// Claims write-mix for the feed and read-input for the microphone, matching the two branches in
// DoIOOperation; the two must change together. An operation not claimed is still answered with
// kOk, with the claim set to false.
hal::Status LoopbackDevice::WillDoIOOperation(hal::ObjectId object, std::uint32_t, std::uint32_t operation,
                                              bool* out_will_do, bool* out_will_do_in_place) {
  if (object != GetID()) {
    return hal::kErrBadObject;
  }
  if (out_will_do == nullptr || out_will_do_in_place == nullptr) {
    return hal::kErrIllegalOperation;
  }
  *out_will_do = (role_ == DeviceRole::kFeed && operation == hal::kIoWriteMix) ||
                 (role_ == DeviceRole::kMic && operation == hal::kIoReadInput);
  *out_will_do_in_place = true;
  return hal::kOk;
}

// No state is set up for a cycle, so this and EndIOOperation only check the object id.
hal::Status LoopbackDevice::BeginIOOperation(hal::ObjectId object, std::uint32_t, std::uint32_t, std::uint32_t,
                                             const hal::IoCycleInfo*) {
  return object == GetID() ? hal::kOk : hal::kErrBadObject;
}

hal::Status LoopbackDevice::EndIOOperation(hal::ObjectId object, std::uint32_t, std::uint32_t, std::uint32_t,
                                           const hal::IoCycleInfo*) {
  return object == GetID() ? hal::kOk : hal::kErrBadObject;
}

hal::Status LoopbackDevice::DoIOOperation(hal::ObjectId object, hal::ObjectId stream, std::uint32_t,
                                          std::uint32_t operation, std::uint32_t frame_count,
                                          const hal::IoCycleInfo* cycle, void* main_buffer, void*) {
  if (object != GetID()) {
    return hal::kErrBadObject;
  }
  if (stream != stream_id_) {
    return hal::kErrBadStream;
  }
  if (cycle == nullptr || main_buffer == nullptr) {
    return hal::kErrIllegalOperation;
  }
  // The feed uses the cycle's output time and the microphone its input time; exchanging them would
  // shift the audio by the distance between the two.
  if (role_ == DeviceRole::kFeed && operation == hal::kIoWriteMix) {
    shared_->ring.Write(RingTime(cycle->output_time.sample_time), static_cast<const float*>(main_buffer),
                        frame_count);
  } else if (role_ == DeviceRole::kMic && operation == hal::kIoReadInput) {
    // Fills the whole buffer, with silence where the ring has nothing valid for a frame.
    shared_->ring.Read(RingTime(cycle->input_time.sample_time), static_cast<float*>(main_buffer), frame_count,
                       channel_count_);
  }
  // An operation that is not this role's also ends here, with the buffer untouched.
  return hal::kOk;
}

}  // namespace qx::vmic
