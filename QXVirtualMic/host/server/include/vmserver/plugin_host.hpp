#pragma once

// The audio server's side, as a test host: loads a plug-in bundle the way the server
// does (Info.plist -> factory for the plug-in type -> driver reference), reads
// properties and runs I/O cycles through the driver's function table.
//
//   auto host = vmserver::PluginHost::Load(bundle_dir).value();
//   hal::DriverRef driver = host.CreateDriver();
//   auto mic = host.FindDevice("io.orvandelle.desktop.virtualmic");
//   host.ReadInputCycle(*mic, stream, 4096.0, buffer);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmhost/audio_server_plugin.hpp"

namespace vmserver {

class PluginHost {
 public:
  // Copies the bundle into a fresh temporary folder (so every load runs its own
  // instance of the module, with its own statics), reads its Info.plist, opens the
  // executable and resolves the factory listed for the audio-server plug-in type.
  static std::expected<PluginHost, std::string> Load(const std::filesystem::path& bundle);

  PluginHost(PluginHost&& other) noexcept;
  PluginHost& operator=(PluginHost&&) = delete;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;
  // Closes the module and removes the copy.
  ~PluginHost();

  // The bundle's factory, as read from its Info.plist.
  PlugInFactoryFunction factory() const { return factory_; }
  const std::string& factory_name() const { return factory_name_; }

  // Asks the factory for the plug-in type and, on success, initialises the driver.
  // Returns the driver reference or null.
  hal::DriverRef CreateDriver();
  hal::DriverRef driver() const { return driver_; }
  const hal::DriverInterface& table() const { return **driver_; }

  // Property reads; nothing when the call fails or the size does not fit the type.
  std::optional<std::string> GetString(hal::ObjectId object, std::uint32_t selector,
                                       std::uint32_t scope = hal::kScopeGlobal) const;
  std::optional<std::uint32_t> GetU32(hal::ObjectId object, std::uint32_t selector,
                                      std::uint32_t scope = hal::kScopeGlobal) const;
  std::optional<double> GetF64(hal::ObjectId object, std::uint32_t selector,
                               std::uint32_t scope = hal::kScopeGlobal) const;
  std::optional<std::vector<std::uint32_t>> GetU32Array(hal::ObjectId object, std::uint32_t selector,
                                                        std::uint32_t scope = hal::kScopeGlobal) const;
  std::optional<hal::StreamFormat> GetFormat(hal::ObjectId object) const;
  hal::Status SetU32(hal::ObjectId object, std::uint32_t selector, std::uint32_t value);

  // The device of the plug-in with this unique identifier.
  std::optional<hal::ObjectId> FindDevice(const std::string& uid) const;
  // The first stream of a device.
  std::optional<hal::ObjectId> FirstStream(hal::ObjectId device) const;

  // The cycle info the server passes for a cycle whose input and output lie at these
  // sample times.
  static hal::IoCycleInfo Cycle(double input_sample_time, double output_sample_time, std::uint32_t frames);

  // One output cycle of a device as the server runs it: begin, write-mix, end. Returns
  // the first status that is not success.
  hal::Status WriteMixCycle(hal::ObjectId device, hal::ObjectId stream, double output_sample_time,
                            std::span<float> buffer);
  // One input cycle: begin, read-input, end.
  hal::Status ReadInputCycle(hal::ObjectId device, hal::ObjectId stream, double input_sample_time,
                             std::span<float> buffer);

 private:
  PluginHost() = default;

  hal::Status RunCycle(hal::ObjectId device, hal::ObjectId stream, std::uint32_t operation,
                       const hal::IoCycleInfo& cycle, std::span<float> buffer);

  std::filesystem::path copy_dir_;
  void* module_ = nullptr;
  PlugInFactoryFunction factory_ = nullptr;
  std::string factory_name_;
  hal::DriverRef driver_ = nullptr;
};

}  // namespace vmserver
