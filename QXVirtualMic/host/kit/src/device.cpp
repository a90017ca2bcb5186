/*
 * Implements a device that answers property queries from the parameters it was built with and
 * gives default replies to the I/O calls. GetProperty goes through the virtual getters for the
 * hidden flag, the time stamp period and the stereo channels, so an override of one of them also
 * changes the value reported to the server. The hidden flag and the count of I/O clients are
 * atomics and need no lock, while the stream list has its own mutex. A property write is accepted
 * for the hidden flag alone and ends in SetIsHiddenImpl.
 */
#include "vmkit/device.hpp"

#include <cstring>

#include "vmhost/control.hpp"

namespace vmkit {
namespace {

std::uint32_t Flag(bool value) { return value ? 1 : 0; }

}  // namespace

Device::Device(std::shared_ptr<Context> context, const DeviceParameters& params)
    : Object(std::move(context)), params_(params) {
  vmhost::TakeFault("kit.device");
}

Device::~Device() = default;

std::shared_ptr<Stream> Device::AddStreamAsync(const StreamParameters& params) {
  // The stream draws its id from the device's own context, so the two ids cannot clash.
  auto stream = std::make_shared<Stream>(GetContext(), params);
  // The owner is set before the stream enters the list, so a thread that finds it there does not
  // see it ownerless.
  stream->SetOwnerID(GetID());
  std::lock_guard lock(streams_mutex_);
  streams_.push_back(stream);
  return stream;
}

std::vector<std::shared_ptr<Stream>> Device::GetStreams() const {
  std::lock_guard lock(streams_mutex_);
  // Returns a copy: callers walk it without the lock, and its shared pointers keep the streams
  // alive meanwhile.
  return streams_;
}

bool Device::HasStream(hal::ObjectId id) const {
  std::lock_guard lock(streams_mutex_);
  for (const auto& stream : streams_) {
    if (stream->GetID() == id) {
      return true;
    }
  }
  return false;
}

hal::Status Device::StartIO(hal::ObjectId, std::uint32_t) {
  io_clients_.fetch_add(1, std::memory_order_relaxed);
  return hal::kOk;
}

hal::Status Device::StopIO(hal::ObjectId, std::uint32_t) {
  std::uint32_t clients = io_clients_.load(std::memory_order_relaxed);
  // A plain subtraction at 0 would wrap to 4294967295 and leave IsRunning true, so one is taken
  // off only while the count is above 0. A failed exchange reloads clients, and the test runs
  // again on the fresh value.
  while (clients > 0 && !io_clients_.compare_exchange_weak(clients, clients - 1, std::memory_order_relaxed)) {
  }
  // After a successful exchange clients still holds the count from before it: 1 means this call
  // brought the count to 0 and is kOk, while 0 means no start was left to match.
  return clients > 0 ? hal::kOk : hal::kErrIllegalOperation;
}

std::uint32_t Device::GetZeroTimeStampPeriod() const {
  // With a period of 0 and a rate of 44100 the answer is 44100 frames; a period of 512 is returned
  // as it is.
  return params_.zero_time_stamp_period != 0 ? params_.zero_time_stamp_period : params_.sample_rate;
}

std::pair<std::uint32_t, std::uint32_t> Device::GetPreferredChannelsForStereo() const { return {1, 2}; }

bool Device::GetIsHidden() const { return hidden_.load(std::memory_order_relaxed); }

hal::Status Device::GetZeroTimeStamp(hal::ObjectId, std::uint32_t, double*, std::uint64_t*, std::uint64_t*) {
  // The three outputs stay unwritten here, so a caller has to check the status before it reads
  // them.
  return hal::kErrUnsupportedOperation;
}

hal::Status Device::WillDoIOOperation(hal::ObjectId, std::uint32_t, std::uint32_t, bool* out_will_do,
                                      bool* out_will_do_in_place) {
  // Both pointers are checked before either is written, so a refused call leaves no half answer.
  if (out_will_do == nullptr || out_will_do_in_place == nullptr) {
    return hal::kErrIllegalOperation;
  }
  *out_will_do = false;
  *out_will_do_in_place = true;
  return hal::kOk;
}

hal::Status Device::BeginIOOperation(hal::ObjectId, std::uint32_t, std::uint32_t, std::uint32_t,
                                     const hal::IoCycleInfo*) {
  return hal::kOk;
}

hal::Status Device::DoIOOperation(hal::ObjectId, hal::ObjectId, std::uint32_t, std::uint32_t, std::uint32_t,
                                  const hal::IoCycleInfo*, void*, void*) {
  return hal::kOk;
}

hal::Status Device::EndIOOperation(hal::ObjectId, std::uint32_t, std::uint32_t, std::uint32_t,
                                   const hal::IoCycleInfo*) {
  return hal::kOk;
}

hal::Status Device::SetIsHiddenImpl(bool hidden) {
  hidden_.store(hidden, std::memory_order_relaxed);
  return hal::kOk;
}

std::optional<PropertyValue> Device::GetProperty(const hal::PropertyAddress& address) const {
  switch (address.selector) {
    case hal::prop::kName:
      return PropertyValue(params_.name);
    case hal::prop::kManufacturer:
      return PropertyValue(params_.manufacturer);
    case hal::prop::kDeviceUid:
      return PropertyValue(params_.device_uid);
    case hal::prop::kModelUid:
      return PropertyValue(params_.model_uid);
    case hal::prop::kFirmwareVersion:
      return PropertyValue(params_.firmware_version);
    case hal::prop::kSerialNumber:
      return PropertyValue(params_.serial_number);
    case hal::prop::kIconUrl:
      return PropertyValue(params_.icon_url);
    case hal::prop::kConfigurationApp:
      return PropertyValue(params_.configuration_application);
    case hal::prop::kCanBeDefault:
      return PropertyValue(Flag(params_.can_be_default));
    case hal::prop::kCanBeDefaultForSystemSounds:
      return PropertyValue(Flag(params_.can_be_default_for_system_sounds));
    case hal::prop::kNominalSampleRate:
      return PropertyValue(static_cast<double>(params_.sample_rate));
    case hal::prop::kLatency:
      return PropertyValue(params_.latency);
    case hal::prop::kSafetyOffset:
      return PropertyValue(params_.safety_offset);
    case hal::prop::kZeroTimeStampPeriod:
      return PropertyValue(GetZeroTimeStampPeriod());
    case hal::prop::kClockIsStable:
      return PropertyValue(Flag(params_.clock_is_stable));
    case hal::prop::kClockAlgorithm:
      return PropertyValue(params_.clock_algorithm);
    case hal::prop::kClockDomain:
      return PropertyValue(params_.clock_domain);
    case hal::prop::kIsHidden:
      return PropertyValue(Flag(GetIsHidden()));
    case hal::prop::kSupportsMixing:
      return PropertyValue(Flag(params_.enable_mixing));
    case hal::prop::kIsRunning:
      return PropertyValue(Flag(IsRunning()));
    case hal::prop::kPreferredChannelsForStereo: {
      const auto [left, right] = GetPreferredChannelsForStereo();
      return PropertyValue(std::vector<std::uint32_t>{left, right});
    }
    case hal::prop::kStreams: {
      std::vector<hal::ObjectId> ids;
      for (const auto& stream : GetStreams()) {
        // Global scope takes in both directions; input or output scope keeps the streams of that
        // direction. For any other scope the list comes out empty, yet the property still counts
        // as present.
        const bool wanted = address.scope == hal::kScopeGlobal ||
                            (address.scope == hal::kScopeInput && stream->GetDirection() == Direction::kInput) ||
                            (address.scope == hal::kScopeOutput && stream->GetDirection() == Direction::kOutput);
        if (wanted) {
          ids.push_back(stream->GetID());
        }
      }
      return PropertyValue(std::move(ids));
    }
    default:
      // The base answers the owner and returns nothing for the selectors it does not know.
      return Object::GetProperty(address);
  }
}

// Object::SetPropertyData asks this before it calls SetProperty.
bool Device::IsSettable(const hal::PropertyAddress& address) const { return address.selector == hal::prop::kIsHidden; }

hal::Status Device::SetProperty(const hal::PropertyAddress& address, std::uint32_t size, const void* data) {
  if (address.selector != hal::prop::kIsHidden) {
    return hal::kErrUnsupportedOperation;
  }
  if (size != sizeof(std::uint32_t)) {
    return hal::kErrBadPropertySize;
  }
  // The flag arrives as raw bytes; memcpy reads them whatever the alignment of data. Any nonzero
  // number means hidden.
  std::uint32_t hidden = 0;
  std::memcpy(&hidden, data, sizeof hidden);
  return SetIsHiddenImpl(hidden != 0);
}

}  // namespace vmkit
