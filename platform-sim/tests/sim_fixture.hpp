#pragma once

// Shared helpers of the simulated platform's tests: a world on virtual time and typed
// readers over its byte-level property calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

// Reads a fixed-size property narrowed by a qualifier.
template <class T, class Q>
T read_with(World& world, ObjectId object, const PropertyAddress& address, const Q& qualifier,
            Status* status = nullptr) {
    T value{};
    std::uint32_t size = sizeof value;
    const Status s = world.get_property_data(object, address, sizeof qualifier, &qualifier, &size, &value);
    if (status != nullptr) {
        *status = s;
    }
    return value;
}

// An I/O procedure client that keeps every input frame it is given (interleaved) and
// plays nothing.
struct InputRecorder {
    std::mutex mutex;
    std::uint32_t channels = 0;  // guarded by mutex
    std::vector<float> samples;  // guarded by mutex

    static Status proc(ObjectId, const TimeStamp*, const BufferList* input, const TimeStamp*, BufferList*,
                       const TimeStamp*, void* client) {
        auto* self = static_cast<InputRecorder*>(client);
        if (input != nullptr && input->count > 0) {
            const Buffer& b = input->buffers[0];
            const auto* data = static_cast<const float*>(b.data);
            std::lock_guard lock(self->mutex);
            self->channels = b.channels;
            self->samples.insert(self->samples.end(), data, data + b.bytes / sizeof(float));
        }
        return Status::kOk;
    }

    std::vector<float> take() {
        std::lock_guard lock(mutex);
        return std::move(samples);
    }
};

// An I/O procedure client that plays a ramp 1, 2, 3, … into the first channel of its
// device; `last` is the latest value played.
struct RampPlayer {
    float last = 0;  // I/O thread only while the procedure runs

    static Status proc(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList* output,
                       const TimeStamp*, void* client) {
        auto* self = static_cast<RampPlayer*>(client);
        const Buffer& b = output->buffers[0];
        auto* data = static_cast<float*>(b.data);
        for (std::uint32_t f = 0; f < b.bytes / (4 * b.channels); ++f) {
            data[f * b.channels] = ++self->last;
        }
        return Status::kOk;
    }
};

// Checks that `heard` is silence, then the whole ramp from 1 to `last` without a gap,
// then silence.
inline void expect_ramp(const std::vector<float>& heard, float last) {
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, heard.end());
    float expected = 1.0f;
    auto it = first;
    for (; it != heard.end() && *it != 0.0f; ++it, ++expected) {
        ASSERT_EQ(*it, expected) << "at " << (it - heard.begin());
    }
    EXPECT_EQ(expected - 1.0f, last);
    EXPECT_TRUE(std::all_of(it, heard.end(), [](float v) { return v == 0.0f; }));
}

template <class T>
Status write(World& world, ObjectId object, const PropertyAddress& address, const T& value) {
    return world.set_property_data(object, address, 0, nullptr, sizeof value, &value);
}

}  // namespace simplat::testing
