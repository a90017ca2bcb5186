/*
 * Keeps the device list and resolves object ids for the driver. Lookups and copies share a reader
 * lock, and AddDevice takes it exclusively. The plug-in has the fixed id kPlugInObject, while
 * devices and streams draw theirs from the context.
 */
#include "vmkit/plugin.hpp"

#include <mutex>

#include "vmhost/control.hpp"

namespace vmkit {

Plugin::Plugin(std::shared_ptr<Context> context, const PluginParameters& params)
    : Object(std::move(context), hal::kPlugInObject), params_(params) {
  vmhost::TakeFault("kit.plugin");
}

void Plugin::AddDevice(std::shared_ptr<Device> device) {
  // Set before the device is listed, so lookups find it with its owner in place.
  device->SetOwnerID(GetID());
  std::unique_lock lock(devices_mutex_);
  devices_.push_back(std::move(device));
}

std::vector<std::shared_ptr<Device>> Plugin::GetDevices() const {
  std::shared_lock lock(devices_mutex_);
  return devices_;
}

std::shared_ptr<Device> Plugin::FindDevice(hal::ObjectId id) const {
  std::shared_lock lock(devices_mutex_);
  for (const auto& device : devices_) {
    if (device->GetID() == id) {
      return device;
    }
  }
  return nullptr;
}

std::shared_ptr<Object> Plugin::FindObject(hal::ObjectId id) {
  if (id == GetID()) {
    // This pointer owns nothing: it leaves the plug-in's lifetime alone, so it must not outlive
    // the plug-in.
    return std::shared_ptr<Object>(std::shared_ptr<Object>{}, this);
  }
  std::shared_lock lock(devices_mutex_);
  for (const auto& device : devices_) {
    if (device->GetID() == id) {
      return device;
    }
    // GetStreams locks the device's stream mutex while devices_mutex_ is held; code needing both
    // must take them in this order.
    for (const auto& stream : device->GetStreams()) {
      if (stream->GetID() == id) {
        return stream;
      }
    }
  }
  return nullptr;
}

std::optional<PropertyValue> Plugin::GetProperty(const hal::PropertyAddress& address) const {
  switch (address.selector) {
    case hal::prop::kManufacturer:
      return PropertyValue(params_.manufacturer);
    case hal::prop::kDeviceList: {
      std::vector<std::uint32_t> ids;
      // Works on a copy, so the ids keep the order of addition without the lock being held.
      for (const auto& device : GetDevices()) {
        ids.push_back(device->GetID());
      }
      return PropertyValue(std::move(ids));
    }
    default:
      return Object::GetProperty(address);
  }
}

}  // namespace vmkit
