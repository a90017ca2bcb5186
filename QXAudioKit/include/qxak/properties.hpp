#pragma once

// Small readers over the platform's audio-object properties, shared by the kit's parts.
// None of them fail: a read that does not succeed gives an empty or absent answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simplat/types.hpp"

namespace qxak {

// The object ids of a list property (devices, streams, process objects) of the main
// element; empty when the size or the data cannot be read.
[[nodiscard]] std::vector<simplat::ObjectId> object_list(simplat::ObjectId object, std::uint32_t selector,
                                                         std::uint32_t scope);

// A text property (name, UID); none when the read fails or gives no string.
[[nodiscard]] std::optional<std::string> string_property(simplat::ObjectId object, std::uint32_t selector,
                                                         std::uint32_t scope);

// A fixed-size property of the main element; none when the read fails or is short.
template <class T>
[[nodiscard]] std::optional<T> value_property(simplat::ObjectId object, std::uint32_t selector,
                                              std::uint32_t scope = simplat::scope::kGlobal);

// The device with this UID: the UID translation first, then the value-translation form;
// kNoObject when neither finds one.
[[nodiscard]] simplat::ObjectId device_for_uid(const std::string& uid);

// The audio process object of a pid; kNoObject when there is none.
[[nodiscard]] simplat::ObjectId process_object_for_pid(std::int32_t pid);

}  // namespace qxak
