#pragma once

#include <cstddef>
#include <string>

#include "qx/model/channel.hpp"

namespace qx::engine {

// One item of the session's polish queue: a final line to be polished.
struct PolishJob {
    std::string id;                  // the final segment's id
    Channel channel = Channel::Them; // its stream

    friend bool operator==(const PolishJob&, const PolishJob&) = default;
};

// Capacity of the session's polish queue.
inline constexpr std::size_t kPolishQueueCapacity = 32;

}  // namespace qx::engine
