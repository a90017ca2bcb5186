#pragma once

#include <cstdint>
#include <vector>

#include "qx/model/segment.hpp"

namespace qx::store {

// The number of distinct speakers among the segments: every "me" segment counts as
// the key "me", a "them" segment with a speaker as that speaker's id; a "them"
// segment without a speaker is not counted.
[[nodiscard]] std::uint32_t speaker_count(const std::vector<Segment>& segments);

}  // namespace qx::store
