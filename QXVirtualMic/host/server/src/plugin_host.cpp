/*
 * Loads a plug-in bundle from a temporary copy and drives it through its C function table. Load
 * finds the executable and factory name by text search in the property list, then opens the
 * module. CreateDriver obtains the driver reference that table() dereferences, so it must have
 * returned non-null before any property or cycle call. Property reads turn a failed call into an
 * empty optional, while cycle calls share RunCycle and hand back a driver status. The host owns
 * the module and the copied folder, and a move passes both on.
 */
#include "vmserver/plugin_host.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "vmhost/core_foundation.hpp"

namespace vmserver {
namespace {

// The text of the <string> element that follows `from` in a property list.
std::optional<std::string> NextString(const std::string& plist, std::size_t from) {
  // This is a text search, not XML parsing, so entities stay undecoded. With the opening tag at
  // offset 0, begin is 8; a closing tag at 11 gives substr(8, 3).
  const std::size_t open = plist.find("<string>", from);
  if (open == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t begin = open + std::strlen("<string>");
  const std::size_t close = plist.find("</string>", begin);
  if (close == std::string::npos) {
    return std::nullopt;
  }
  return plist.substr(begin, close - begin);
}

// Position just after <key>name</key> at or after `from`.
std::optional<std::size_t> AfterKey(const std::string& plist, const std::string& name, std::size_t from = 0) {
  // The tags are part of the searched text, so a longer key that merely starts with this name does
  // not match.
  const std::string key = "<key>" + name + "</key>";
  const std::size_t at = plist.find(key, from);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return at + key.size();
}

// The factory function's name that the bundle lists for the plug-in type.
std::expected<std::string, std::string> FactoryName(const std::string& plist) {
  // The plug-in type leads to a factory UUID, which is in turn the key for the function name. A
  // missing step empties the ones after it, so one check covers each chain.
  const auto types = AfterKey(plist, "CFPlugInTypes");
  const auto type = types ? AfterKey(plist, hal::kPlugInTypeText, *types) : std::nullopt;
  const auto factory_uuid = type ? NextString(plist, *type) : std::nullopt;
  if (!factory_uuid) {
    return std::unexpected("no factory listed for the plug-in type");
  }
  // This search starts from the top again, so the two sections may come in either order.
  const auto factories = AfterKey(plist, "CFPlugInFactories");
  const auto factory = factories ? AfterKey(plist, *factory_uuid, *factories) : std::nullopt;
  const auto name = factory ? NextString(plist, *factory) : std::nullopt;
  if (!name) {
    return std::unexpected("factory " + *factory_uuid + " not named");
  }
  return *name;
}

}  // namespace

std::expected<PluginHost, std::string> PluginHost::Load(const std::filesystem::path& bundle) {
  namespace fs = std::filesystem;
  // Takes ownership of each resource as it is acquired, so an early return below leaves the
  // cleanup to the destructor.
  PluginHost host;

  // mkdtemp overwrites the six X characters in place, so the pattern must be writable and
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "qx-vmic-host-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a temporary folder");
  }
  // Set only once the folder exists; an empty path tells the destructor there is nothing to
  // remove.
  host.copy_dir_ = pattern;
  const fs::path copy = host.copy_dir_ / bundle.filename();
  std::error_code ec;
  fs::copy(bundle, copy, fs::copy_options::recursive, ec);
  if (ec) {
    return std::unexpected("cannot copy the bundle: " + ec.message());
  }

  std::ifstream in(copy / "Contents" / "Info.plist");
  if (!in) {
    return std::unexpected("no Contents/Info.plist");
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  const auto executable_key = AfterKey(plist, "CFBundleExecutable");
  const auto executable = executable_key ? NextString(plist, *executable_key) : std::nullopt;
  if (!executable) {
    return std::unexpected("no CFBundleExecutable");
  }
  auto factory_name = FactoryName(plist);
  if (!factory_name) {
    return std::unexpected(factory_name.error());
  }

  const fs::path binary = copy / "Contents" / "MacOS" / *executable;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the module's symbols from serving modules loaded later.
  host.module_ = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (host.module_ == nullptr) {
    const char* error = dlerror();
    return std::unexpected(std::string("dlopen failed: ") + (error != nullptr ? error : "?"));
  }
  host.factory_name_ = *factory_name;
  host.factory_ = reinterpret_cast<PlugInFactoryFunction>(dlsym(host.module_, host.factory_name_.c_str()));
  if (host.factory_ == nullptr) {
    return std::unexpected("factory " + host.factory_name_ + " not exported");
  }
  return host;
}

PluginHost::PluginHost(PluginHost&& other) noexcept
    : copy_dir_(std::move(other.copy_dir_)),
      module_(std::exchange(other.module_, nullptr)),
      factory_(std::exchange(other.factory_, nullptr)),
      factory_name_(std::move(other.factory_name_)),
      driver_(std::exchange(other.driver_, nullptr)) {
  // A moved-from path has an unspecified value; if it kept the old one, the source's destructor
  // would delete the folder this object now owns.
  other.copy_dir_.clear();
}

PluginHost::~PluginHost() {
  if (module_ != nullptr) {
    dlclose(module_);
  }
  if (!copy_dir_.empty()) {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(copy_dir_, ec);
  }
}

hal::DriverRef PluginHost::CreateDriver() {
  void* ref = factory_(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes));
  // Must be stored before Initialize is called, because table() reaches the function table through
  // driver_.
  driver_ = static_cast<hal::DriverRef>(ref);
  if (driver_ != nullptr) {
    table().Initialize(driver_, nullptr);
  }
  return driver_;
}

std::optional<std::string> PluginHost::GetString(hal::ObjectId object, std::uint32_t selector,
                                                 std::uint32_t scope) const {
  const hal::PropertyAddress address{selector, scope, hal::kElementMain};
  std::uint32_t size = 0;
  // The size counts the closing NUL, so even an empty text needs one byte and zero is rejected.
  // "Mic" is reported as 4 bytes and returned as 3 characters.
  if (table().GetPropertyDataSize(driver_, object, 0, &address, &size) != hal::kOk || size == 0) {
    return std::nullopt;
  }
  std::string data(size, '\0');
  std::uint32_t written = 0;
  if (table().GetPropertyData(driver_, object, 0, &address, size, &written, data.data()) != hal::kOk ||
      written != size || data.back() != '\0') {
    return std::nullopt;
  }
  data.pop_back();
  return data;
}

namespace {

// Reads a fixed-size value in one call, without asking for its size first. T must be trivially
// copyable, since the driver writes raw bytes into it, and a count other than sizeof(T) gives no
// value.
template <typename T>
std::optional<T> GetFixed(const PluginHost& host, hal::ObjectId object, std::uint32_t selector,
                          std::uint32_t scope) {
  const hal::PropertyAddress address{selector, scope, hal::kElementMain};
  T value{};
  std::uint32_t written = 0;
  if (host.table().GetPropertyData(host.driver(), object, 0, &address, sizeof value, &written, &value) !=
          hal::kOk ||
      written != sizeof value) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> PluginHost::GetU32(hal::ObjectId object, std::uint32_t selector,
                                                std::uint32_t scope) const {
  return GetFixed<std::uint32_t>(*this, object, selector, scope);
}

std::optional<double> PluginHost::GetF64(hal::ObjectId object, std::uint32_t selector, std::uint32_t scope) const {
  return GetFixed<double>(*this, object, selector, scope);
}

std::optional<hal::StreamFormat> PluginHost::GetFormat(hal::ObjectId object) const {
  return GetFixed<hal::StreamFormat>(*this, object, hal::prop::kFormat, hal::kScopeGlobal);
}

std::optional<std::vector<std::uint32_t>> PluginHost::GetU32Array(hal::ObjectId object, std::uint32_t selector,
                                                                  std::uint32_t scope) const {
  const hal::PropertyAddress address{selector, scope, hal::kElementMain};
  std::uint32_t size = 0;
  // The size must be a whole number of 4-byte values: 12 bytes give three elements, 6 are refused.
  if (table().GetPropertyDataSize(driver_, object, 0, &address, &size) != hal::kOk ||
      size % sizeof(std::uint32_t) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> values(size / sizeof(std::uint32_t));
  std::uint32_t written = 0;
  // A zero size skips the read and returns an empty vector, which callers can tell apart from a
  // failed read.
  if (size > 0 &&
      table().GetPropertyData(driver_, object, 0, &address, size, &written, values.data()) != hal::kOk) {
    return std::nullopt;
  }
  return values;
}

hal::Status PluginHost::SetU32(hal::ObjectId object, std::uint32_t selector, std::uint32_t value) {
  const hal::PropertyAddress address{selector, hal::kScopeGlobal, hal::kElementMain};
  return table().SetPropertyData(driver_, object, 0, &address, sizeof value, &value);
}

std::optional<hal::ObjectId> PluginHost::FindDevice(const std::string& uid) const {
  const auto devices = GetU32Array(hal::kPlugInObject, hal::prop::kDeviceList);
  if (!devices) {
    return std::nullopt;
  }
  for (const hal::ObjectId device : *devices) {
    // A device whose UID cannot be read gives an empty optional, which never equals a string, so
    // the search moves on.
    if (GetString(device, hal::prop::kDeviceUid) == uid) {
      return device;
    }
  }
  return std::nullopt;
}

std::optional<hal::ObjectId> PluginHost::FirstStream(hal::ObjectId device) const {
  const auto streams = GetU32Array(device, hal::prop::kStreams);
  if (!streams || streams->empty()) {
    return std::nullopt;
  }
  return streams->front();
}

hal::IoCycleInfo PluginHost::Cycle(double input_sample_time, double output_sample_time, std::uint32_t frames) {
  // Zeroes the fields not set below, including the cycle counter and the host times.
  hal::IoCycleInfo cycle{};
  cycle.nominal_buffer_frames = frames;
  cycle.input_time.sample_time = input_sample_time;
  cycle.output_time.sample_time = output_sample_time;
  cycle.current_time.sample_time = input_sample_time + frames;
  return cycle;
}

hal::Status PluginHost::RunCycle(hal::ObjectId device, hal::ObjectId stream, std::uint32_t operation,
                                 const hal::IoCycleInfo& cycle, std::span<float> buffer) {
  const auto frames = static_cast<std::uint32_t>(buffer.size());
  // A refused begin ends the cycle here, with neither the operation nor the end call made.
  if (const hal::Status s = table().BeginIOOperation(driver_, device, 0, operation, frames, &cycle); s != hal::kOk) {
    return s;
  }
  const hal::Status done =
      table().DoIOOperation(driver_, device, stream, 0, operation, frames, &cycle, buffer.data(), nullptr);
  // Runs even when the operation failed, so a begun cycle is still ended; the operation's error
  // then takes precedence over the end status.
  const hal::Status ended = table().EndIOOperation(driver_, device, 0, operation, frames, &cycle);
  return done != hal::kOk ? done : ended;
}

hal::Status PluginHost::WriteMixCycle(hal::ObjectId device, hal::ObjectId stream, double output_sample_time,
                                      std::span<float> buffer) {
  const auto frames = static_cast<std::uint32_t>(buffer.size());
  // Input is placed one buffer before output: for 512 frames at output time 4096, input is 3584
  // and current time 4096.
  return RunCycle(device, stream, hal::kIoWriteMix, Cycle(output_sample_time - frames, output_sample_time, frames),
                  buffer);
}

hal::Status PluginHost::ReadInputCycle(hal::ObjectId device, hal::ObjectId stream, double input_sample_time,
                                       std::span<float> buffer) {
  const auto frames = static_cast<std::uint32_t>(buffer.size());
  // Output is placed one buffer after input: for 512 frames at input time 4096, output and current
  // time are both 4608.
  return RunCycle(device, stream, hal::kIoReadInput, Cycle(input_sample_time, input_sample_time + frames, frames),
                  buffer);
}

}  // namespace vmserver
