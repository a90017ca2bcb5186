/*
 * Counts the distinct speakers of a transcript by collecting their keys in a set, which drops
 * repeats.
 */
#include "qx/store/speaker_count.hpp"

#include <set>
#include <string>

namespace qx::store {

std::uint32_t speaker_count(const std::vector<Segment>& segments) {
    std::set<std::string, std::less<>> keys;
    for (const auto& s : segments) {
        if (s.stream == Channel::Me) {
            keys.emplace("me");
        } else if (s.speaker) {
            // An empty id is a key too.
            keys.insert(s.speaker->id);
        }
    }
    return static_cast<std::uint32_t>(keys.size());
}

}  // namespace qx::store
