/*
 * Implements the property protocol once for all objects. The public calls check their arguments,
 * ask the virtual GetProperty for a value and turn it into bytes with SizeOf and DataOf;
 * subclasses supply only values and setters. A property exists exactly when GetProperty returns a
 * value, so even HasProperty and the size query build the whole value.
 */
#include "vmkit/object.hpp"

#include <cstring>
#include <type_traits>

namespace vmkit {
namespace {

// The serialised size of a value.
std::uint32_t SizeOf(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> std::uint32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The extra byte is the closing NUL: "Mic" takes 4 bytes and an empty string 1.
          return static_cast<std::uint32_t>(v.size() + 1);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
          // Three ids take 12 bytes; an empty list takes 0 and is still a valid answer.
          return static_cast<std::uint32_t>(v.size() * sizeof(std::uint32_t));
        } else {
          return static_cast<std::uint32_t>(sizeof v);
        }
      },
      value);
}

// The pointer leads into value itself, so it holds only while value lives unchanged. The cases
// must match those of SizeOf, or the copy would read the wrong bytes.
const void* DataOf(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> const void* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v.c_str();
        } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
          return v.data();
        } else {
          return &v;
        }
      },
      value);
}

}  // namespace

Object::Object(std::shared_ptr<Context> context, hal::ObjectId id) : context_(std::move(context)), id_(id) {}

// context_ is declared before id_ and so is set first; the id must be drawn from the member
// because the parameter has been moved from by then.
Object::Object(std::shared_ptr<Context> context) : context_(std::move(context)), id_(context_->NewObjectId()) {}

bool Object::HasProperty(const hal::PropertyAddress& address) const { return GetProperty(address).has_value(); }

hal::Status Object::IsPropertySettable(const hal::PropertyAddress& address, bool* out_settable) const {
  if (out_settable == nullptr) {
    return hal::kErrIllegalOperation;
  }
  if (!HasProperty(address)) {
    return hal::kErrUnknownProperty;
  }
  *out_settable = IsSettable(address);
  return hal::kOk;
}

hal::Status Object::GetPropertyDataSize(const hal::PropertyAddress& address, std::uint32_t* out_size) const {
  if (out_size == nullptr) {
    return hal::kErrIllegalOperation;
  }
  const auto value = GetProperty(address);
  if (!value) {
    return hal::kErrUnknownProperty;
  }
  *out_size = SizeOf(*value);
  return hal::kOk;
}

hal::Status Object::GetPropertyData(const hal::PropertyAddress& address, std::uint32_t in_size,
                                    std::uint32_t* out_size, void* out_data) const {
  if (out_size == nullptr || out_data == nullptr) {
    return hal::kErrIllegalOperation;
  }
  const auto value = GetProperty(address);
  if (!value) {
    return hal::kErrUnknownProperty;
  }
  const std::uint32_t size = SizeOf(*value);
  // A short buffer is refused whole, never filled in part, and out_size stays unwritten. A larger
  // one is fine.
  if (in_size < size) {
    return hal::kErrBadPropertySize;
  }
  std::memcpy(out_data, DataOf(*value), size);
  *out_size = size;
  return hal::kOk;
}

hal::Status Object::SetPropertyData(const hal::PropertyAddress& address, std::uint32_t size, const void* data) {
  if (!HasProperty(address)) {
    return hal::kErrUnknownProperty;
  }
  // An unknown property is reported before a read-only one, and SetProperty is reached only with
  // non-null data; the size is left for it to check.
  if (!IsSettable(address)) {
    return hal::kErrUnsupportedOperation;
  }
  if (data == nullptr) {
    return hal::kErrIllegalOperation;
  }
  return SetProperty(address, size, data);
}

std::optional<PropertyValue> Object::GetProperty(const hal::PropertyAddress& address) const {
  if (address.selector == hal::prop::kOwner) {
    return PropertyValue(std::uint32_t{GetOwnerID()});
  }
  return std::nullopt;
}

bool Object::IsSettable(const hal::PropertyAddress&) const { return false; }

hal::Status Object::SetProperty(const hal::PropertyAddress&, std::uint32_t, const void*) {
  return hal::kErrUnsupportedOperation;
}

}  // namespace vmkit
