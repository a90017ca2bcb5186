#pragma once

// Shared helpers of the simulated platform's tests: a world on virtual time and typed
// readers over its byte-level property calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simplat/sim_string.hpp"
#include "simplat/world.hpp"

namespace simplat::testing {

inline PropertyAddress global(std::uint32_t selector) { return {selector, scope::kGlobal, kElementMain}; }

// Reads a fixed-size property as T; the status goes to *status when asked for.
template <class T>
T read(World& world, ObjectId object, const PropertyAddress& address, Status* status = nullptr) {
    T value{};
    std::uint32_t size = sizeof value;
    const Status s = world.get_property_data(object, address, 0, nullptr, &size, &value);
    if (status != nullptr) {
        *status = s;
    }
    return value;
}

inline std::string read_string(World& world, ObjectId object, const PropertyAddress& address) {
    StringRef ref = read<StringRef>(world, object, address);
    std::string out(text(ref));
    release(ref);
    return out;
}

inline std::vector<ObjectId> read_ids(World& world, ObjectId object, const PropertyAddress& address) {
    std::uint32_t size = 0;
    if (world.get_property_data_size(object, address, 0, nullptr, &size) != Status::kOk) {
        return {};
    }
    std::vector<ObjectId> ids(size / 4);
    EXPECT_EQ(world.get_property_data(object, address, 0, nullptr, &size, ids.data()), Status::kOk);
    ids.resize(size / 4);
    return ids;
}

template <class T>
Status write(World& world, ObjectId object, const PropertyAddress& address, const T& value) {
    return world.set_property_data(object, address, 0, nullptr, sizeof value, &value);
}

}  // namespace simplat::testing
