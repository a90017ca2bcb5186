/*
 * Answers a stream's own property reads from the parameters it was built with and passes other
 * selectors to Object; for its own selectors, the address's scope and element play no part.
 */
#include "vmkit/stream.hpp"

#include "vmhost/control.hpp"

namespace vmkit {

Stream::Stream(std::shared_ptr<Context> context, const StreamParameters& params)
    : Object(std::move(context)), params_(params) {
  // A fault armed for this site makes construction throw, so the caller gets no Stream.
  vmhost::TakeFault("kit.stream");
}

std::uint32_t Stream::GetTerminalType() const {
  return params_.direction == Direction::kInput ? hal::kTerminalMicrophone : hal::kTerminalSpeaker;
}

std::optional<PropertyValue> Stream::GetProperty(const hal::PropertyAddress& address) const {
  switch (address.selector) {
    case hal::prop::kDirection:
      // The enumerator's number goes out unchanged, so Direction must keep input at 1 and output
      // at 0.
      return PropertyValue(static_cast<std::uint32_t>(params_.direction));
    case hal::prop::kStartingChannel:
      return PropertyValue(params_.starting_channel);
    case hal::prop::kFormat:
      return PropertyValue(params_.format);
    case hal::prop::kLatency:
      return PropertyValue(params_.latency);
    case hal::prop::kTerminalType:
      return PropertyValue(GetTerminalType());
    default:
      return Object::GetProperty(address);
  }
}

}  // namespace vmkit
