#pragma once

#include <atomic>
#include <memory>

#include "vmhost/audio_server_plugin.hpp"
#include "vmkit/context.hpp"
#include "vmkit/plugin.hpp"

namespace vmkit {

// The driver: answers the server's function table by forwarding each call to the
// plug-in object or to the device it names.
class Driver {
 public:
  Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The reference the server calls through; valid while this driver lives.
  hal::DriverRef GetReference() const { return &reference_.table; }

  const std::shared_ptr<Plugin>& GetPlugin() const { return plugin_; }

  // The driver behind a reference handed out by GetReference.
  static Driver* FromReference(hal::DriverRef ref);

 private:
  struct Reference {
    hal::DriverInterface* table;  // first member: a DriverRef points here
    Driver* self;
  };

  std::shared_ptr<Context> context_;
  std::shared_ptr<Plugin> plugin_;
  Reference reference_;
  std::atomic<std::uint32_t> ref_count_{1};
  std::atomic<const hal::HostInterface*> host_{nullptr};

  friend struct DriverTable;
};

}  // namespace vmkit
