#pragma once

#include <cstdint>
#include <string>

namespace qx::vmic {

enum class DeviceRole : std::uint8_t { kFeed = 0, kMic = 1 };

// The identity of one device.
struct LoopbackDeviceInfo {
  DeviceRole role;
  std::string name;
  std::string device_uid;
  std::string manufacturer;
  std::string model_uid;
  std::string firmware_version;
};

// The identity of the feed or the microphone, from the product constants.
LoopbackDeviceInfo MakeInfo(DeviceRole role);

}  // namespace qx::vmic
