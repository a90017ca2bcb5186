#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vmkit/device.hpp"
#include "vmkit/object.hpp"

namespace vmkit {

struct PluginParameters {
  std::string manufacturer;
};

// The plug-in object (id 1): owns the devices in the order they were added.
class Plugin : public Object {
 public:
  Plugin(std::shared_ptr<Context> context, const PluginParameters& params);

  void AddDevice(std::shared_ptr<Device> device);
  std::vector<std::shared_ptr<Device>> GetDevices() const;

  // The device with this id, or null.
  std::shared_ptr<Device> FindDevice(hal::ObjectId id) const;
  // The plug-in, a device or a stream of a device with this id, or null.
  std::shared_ptr<Object> FindObject(hal::ObjectId id);

 protected:
  std::optional<PropertyValue> GetProperty(const hal::PropertyAddress& address) const override;

 private:
  PluginParameters params_;
  mutable std::shared_mutex devices_mutex_;
  std::vector<std::shared_ptr<Device>> devices_;  // guarded by devices_mutex_
};

}  // namespace vmkit
