#pragma once

#include <cstdint>
#include <memory>

#include "vmkit/object.hpp"

namespace vmkit {

enum class Direction : std::uint32_t { kOutput = 0, kInput = 1 };

// How a device's stream is built. The terminal type follows from the direction.
struct StreamParameters {
  Direction direction = Direction::kOutput;
  std::uint32_t starting_channel = 1;
  hal::StreamFormat format = {44100.0, hal::kFormatLinearPcm,
                              hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked, 8, 1, 8, 2, 32};
  std::uint32_t latency = 0;
};

// One stream of a device.
class Stream : public Object {
 public:
  Stream(std::shared_ptr<Context> context, const StreamParameters& params);

  const StreamParameters& GetParameters() const { return params_; }
  Direction GetDirection() const { return params_.direction; }
  std::uint32_t GetTerminalType() const;

 protected:
  std::optional<PropertyValue> GetProperty(const hal::PropertyAddress& address) const override;

 private:
  StreamParameters params_;
};

}  // namespace vmkit
