/*
 * Derives the short key a segment's speaker goes by and estimates a segment's upload size.
 */
#include "qx/store/speaker_key.hpp"

namespace qx::store {

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size()) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            // Cuts only where a character starts, so a multi-byte one stays whole: "éab" with a
            // count of 2 gives the three bytes of "éa".
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
        ++i;
    }
    return text;
}

std::string speaker_key(const Segment& segment) {
    if (segment.stream == Channel::Me) return "me";
    if (segment.speaker && !segment.speaker->id.empty()) return std::string(first_chars(segment.speaker->id, 16));
    return "them";
}

std::uint64_t upload_size(const Segment& segment) {
    // Sizes are in bytes, not characters.
    return segment.source_text.size() + segment.target_text.size() +
           (segment.polished_target ? segment.polished_target->size() : 0) + 128;
}

}  // namespace qx::store
