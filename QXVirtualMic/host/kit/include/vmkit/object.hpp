#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vmhost/audio_server_plugin.hpp"
#include "vmkit/context.hpp"

namespace vmkit {

// A property value as the kit answers it; serialised by the stand-in's conventions
// (strings as UTF-8 with a NUL byte).
// (ObjectId is a 32-bit number, so object lists and number arrays share one type.)
using PropertyValue = std::variant<std::uint32_t, double, std::string, std::vector<std::uint32_t>, hal::StreamFormat>;

// Base of every object the server sees: an id, an owner and a property table.
class Object {
 public:
  Object(std::shared_ptr<Context> context, hal::ObjectId id);
  explicit Object(std::shared_ptr<Context> context);
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  hal::ObjectId GetID() const { return id_; }
  hal::ObjectId GetOwnerID() const { return owner_id_.load(std::memory_order_acquire); }
  void SetOwnerID(hal::ObjectId owner) { owner_id_.store(owner, std::memory_order_release); }
  const std::shared_ptr<Context>& GetContext() const { return context_; }

  // The property protocol the driver forwards to.
  bool HasProperty(const hal::PropertyAddress& address) const;
  hal::Status IsPropertySettable(const hal::PropertyAddress& address, bool* out_settable) const;
  hal::Status GetPropertyDataSize(const hal::PropertyAddress& address, std::uint32_t* out_size) const;
  hal::Status GetPropertyData(const hal::PropertyAddress& address, std::uint32_t in_size,
                              std::uint32_t* out_size, void* out_data) const;
  hal::Status SetPropertyData(const hal::PropertyAddress& address, std::uint32_t size, const void* data);

 protected:
  // The value of a property, or nothing when the object has no such property.
  virtual std::optional<PropertyValue> GetProperty(const hal::PropertyAddress& address) const;
  virtual bool IsSettable(const hal::PropertyAddress& address) const;
  // Sets a settable property from its serialised data.
  virtual hal::Status SetProperty(const hal::PropertyAddress& address, std::uint32_t size, const void* data);

 private:
  std::shared_ptr<Context> context_;
  hal::ObjectId id_;
  std::atomic<hal::ObjectId> owner_id_{hal::kNoObject};
};

}  // namespace vmkit
