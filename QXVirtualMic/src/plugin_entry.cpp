// The bundle's factory: the audio server calls qx_vmic_factory (named in Info.plist)
// with the plug-in type it wants and receives the driver's reference. The driver and
// its two devices are built once, on first use, and live until the process ends.

#include <exception>
#include <memory>

#include "loopback_device.hpp"
#include "loopback_device_info.hpp"
#include "loopback_shared.hpp"
#include "product.hpp"
#include "vmhost/audio_server_plugin.hpp"
#include "vmhost/core_foundation.hpp"
#include "vmhost/system_log.hpp"
#include "vmkit/context.hpp"
#include "vmkit/driver.hpp"
#include "vmkit/plugin.hpp"
#include "vmkit/tracer.hpp"

extern "C" __attribute__((visibility("default"))) void* qx_vmic_factory(CfAllocatorRef allocator,
                                                                          CfUuidRef requested_type);

namespace qx::vmic {
namespace {

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kPeriod = 16384;
constexpr std::uint32_t kRingCapacity = 32768;

std::shared_ptr<vmkit::Driver> BuildDriver() {
  auto tracer = std::make_shared<const vmkit::Tracer>(vmkit::Tracer::Mode::kOff);
  auto context = std::make_shared<vmkit::Context>(tracer);

  auto shared = std::make_shared<LoopbackShared>(HostClock::StartingNow(kSampleRate, kPeriod), kRingCapacity);

  auto feed = LoopbackDevice::Create(context, MakeInfo(DeviceRole::kFeed), shared);
  auto mic = LoopbackDevice::Create(context, MakeInfo(DeviceRole::kMic), shared);

  vmkit::PluginParameters plugin_params;
  plugin_params.manufacturer = product::kManufacturer;
  auto plugin = std::make_shared<vmkit::Plugin>(context, plugin_params);
  plugin->AddDevice(feed);
  plugin->AddDevice(mic);

  return std::make_shared<vmkit::Driver>(context, plugin);
}

// The process-wide driver, built by the first caller while any others wait; empty for
// the life of the process when that construction failed.
std::shared_ptr<vmkit::Driver> GetDriver() {
  static const std::shared_ptr<vmkit::Driver> driver = []() -> std::shared_ptr<vmkit::Driver> {
    try {
      return BuildDriver();
    } catch (const std::exception& e) {
      sys_log(kSysLogError, "%s: failed to create the audio driver: %s", product::kDriverBundleName, e.what());
    } catch (...) {
      sys_log(kSysLogError, "%s: failed to create the audio driver", product::kDriverBundleName);
    }
    return nullptr;
  }();
  return driver;
}

}  // namespace
}  // namespace qx::vmic

extern "C" void* qx_vmic_factory(CfAllocatorRef /*allocator*/, CfUuidRef requested_type) {
  if (requested_type == nullptr) {
    return nullptr;
  }
  if (!cf_equal(requested_type, cf_uuid_constant(hal::kPlugInTypeBytes))) {
    return nullptr;
  }
  // Holds a reference on the driver while its interface reference is read.
  const std::shared_ptr<vmkit::Driver> driver = qx::vmic::GetDriver();
  if (!driver) {
    return nullptr;
  }
  return const_cast<void*>(static_cast<const void*>(driver->GetReference()));
}
