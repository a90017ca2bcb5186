/*
 * Fills in a device's identity from the product constants: name, UID and model UID suffix depend
 * on the role, while manufacturer and firmware version are common to both.
 */
#include "loopback_device_info.hpp"

#include "product.hpp"

namespace qx::vmic {

LoopbackDeviceInfo MakeInfo(DeviceRole role) {
  const bool feed = role == DeviceRole::kFeed;
  return LoopbackDeviceInfo{
      .role = role,
      .name = feed ? product::kFeedName : product::kMicName,
      .device_uid = feed ? product::kFeedUid : product::kMicUid,
      .manufacturer = product::kManufacturer,
      .model_uid = std::string(product::kDriverBundleId) + (feed ? ":feed" : ":mic"),
      .firmware_version = product::kDriverVersion,
  };
}

}  // namespace qx::vmic
