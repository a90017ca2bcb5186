#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qx/model/segment.hpp"

namespace qx::store {

// The key under which a segment's speaker is uploaded: "me" for the user's own
// stream, else the first 16 characters of a non-empty speaker id, else "them". The
// server's summaries name speakers by these keys.
[[nodiscard]] std::string speaker_key(const Segment& segment);

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// The size a segment counts for in an upload batch's byte budget: the UTF-8 bytes
// of its source, translation and polished translation, plus 128.
[[nodiscard]] std::uint64_t upload_size(const Segment& segment);

}  // namespace qx::store
